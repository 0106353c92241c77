// Helper programs a test starts end with the test program, also when it dies
// without unwinding (a crash, ctest's SIGKILL at its time-out): a server
// left running would hold its port or display, and its files, for good.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"
#include "support/ProxyFixture.h"
#include "support/RunProgram.h"
#include "support/SippPeer.h"
#include "support/TempDir.h"
#include "support/TiedSpawn.h"

namespace {

// Runs body in a forked test program that reports a pid and waits to be
// killed; true when that pid ends once the program is killed.
bool EndsWithItsProgram(pid_t (*body)()) {
  // The killed program can't remove its temporary folders: they go with
  // this one. Open to the proxies' unprivileged users.
  testsupport::TempDir temporary;
  ::chmod(temporary.path().c_str(), 0755);
  int words[2];
  if (::pipe(words) != 0) return false;
  const pid_t program = ::fork();
  if (program < 0) return false;
  if (program == 0) {
    ::close(words[0]);
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const pid_t helper = body();
    if (::write(words[1], &helper, sizeof helper) != static_cast<ssize_t>(sizeof helper)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(words[1]);
  pid_t helper = 0;
  const int limit = static_cast<int>(testsupport::kHangLimit.count() * 1000);
  pollfd said{words[0], POLLIN, 0};
  const bool told = ::poll(&said, 1, limit) == 1 && ::read(words[0], &helper, sizeof helper) == sizeof helper;
  ::close(words[0]);
  // Held before the program goes: the pid can't name another process later.
  const int handle = told && helper > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, helper, 0)) : -1;
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  if (handle < 0) {
    ADD_FAILURE() << "no helper was started, or it did not live on";
    return false;
  }
  pollfd ended{handle, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, limit) == 1;
  if (!gone) ::kill(helper, SIGKILL);
  ::close(handle);
  return gone;
}

TEST(TiedSpawnTest, AChildProcessEndsWithItsTestProgram) {
  EXPECT_TRUE(EndsWithItsProgram([] {
    static testsupport::ChildProcess* child = nullptr;
    child = new testsupport::ChildProcess({"sleep", "1000"});
    return child->ok() ? child->pid() : pid_t{0};
  }));
}

// squid drops root, which clears a parent-death signal.
TEST(TiedSpawnTest, AProxyEndsWithItsTestProgram) {
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  EXPECT_TRUE(EndsWithItsProgram([] {
    static ProxyFixture* proxy = nullptr;
    proxy = new ProxyFixture(ProxyFixture::Options{});
    return proxy->ok() ? proxy->pid() : pid_t{0};
  }));
}

// No signal has come to the helper, neither pending nor carried out.
bool Untouched(pid_t helper) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
    return false;
  std::ifstream status("/proc/" + std::to_string(helper) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) != 0) return false;
    }
  }
  return true;
}

// The kernel ties the parent-death signal to the thread that forked: a
// helper started from a worker thread (a fixture's start thread, an I/O
// thread) must outlive that thread and still end with the program.
TEST(TiedSpawnTest, AHelperStartedOnAThreadThatEndsLivesOnAndEndsWithItsProgram) {
  EXPECT_TRUE(EndsWithItsProgram([] {
    pid_t helper = 0;
    pid_t starter = 0;
    std::thread([&] {
      starter = static_cast<pid_t>(::syscall(SYS_gettid));
      helper = testsupport::SpawnTied({"sleep", "1000"}, testsupport::CurrentEnvironment(), {}, SIGKILL);
    }).join();
    // The thread's exit is over (its signals to children sent) once its
    // entry has gone.
    const std::string entry = "/proc/self/task/" + std::to_string(starter);
    struct stat seen {};
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (::stat(entry.c_str(), &seen) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return helper > 0 && ::stat(entry.c_str(), &seen) != 0 && Untouched(helper) ? helper : pid_t{0};
  }));
}

TEST(TiedSpawnTest, ASippPeerEndsWithItsTestProgram) {
  EXPECT_TRUE(EndsWithItsProgram([] {
    static testsupport::TempDir* files = nullptr;
    static testsupport::SippPeer* sipp = nullptr;
    files = new testsupport::TempDir;
    const std::string scenario = files->Write(
        "wait.xml", "<?xml version=\"1.0\" ?>\n<scenario name=\"wait\">\n  <recv request=\"INVITE\"/>\n</scenario>\n");
    // Its own time-out well past the wait for its end, so only the tie can end it in time.
    sipp = new testsupport::SippPeer(scenario, false, {"-timeout", "600s"});
    return sipp->ready() ? sipp->pid() : pid_t{0};
  }));
}

// A child of this process whose command is name, or 0.
pid_t ChildNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string command;
      if (std::getline(comm, command) && command == name) return child;
    }
  }
  return 0;
}

// A test waits for a sipp it runs through RunProgram on a thread of its own;
// a test program killed meanwhile must not leave that sipp waiting out its
// own time-out.
TEST(TiedSpawnTest, ASippRunThroughRunProgramEndsWithItsTestProgram) {
  EXPECT_TRUE(EndsWithItsProgram([] {
    static testsupport::TempDir* files = nullptr;
    files = new testsupport::TempDir;
    const std::string scenario = files->Write(
        "wait.xml", "<?xml version=\"1.0\" ?>\n<scenario name=\"wait\">\n  <recv request=\"INVITE\"/>\n</scenario>\n");
    const std::string port = std::to_string(testsupport::FreeLoopbackUdpPort());
    std::thread([scenario, port] {
      testsupport::RunProgram({"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", port, "-m", "1", "-nostdin",
                               "-timeout", "600s"});
    }).detach();
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    pid_t sipp = 0;
    while ((sipp = ChildNamed("sipp")) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sipp;
  }));
}

}  // namespace
