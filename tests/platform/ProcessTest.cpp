#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "ScopedEnv.h"
#include "platform/Process.h"
#include "support/ChildExit.h"
#include "support/HangLimit.h"
#include "support/ResourceLimits.h"
#include "support/TempDir.h"

namespace {

using platformtest::ChildProcess;
using platformtest::ScopedEnv;
using namespace std::chrono_literals;

TEST(Process, ArgumentsArriveVerbatimAndExitCodeComesBack) {
  // A shell would split, unquote or expand these.
  const struct {
    std::vector<std::string> argv;
    int exitCode;
  } cases[] = {
      {{"/usr/bin/test", "x y", "=", "x y"}, 0},
      {{"/usr/bin/test", "'a'", "=", "a"}, 1},
      {{"/usr/bin/test", "$HOME", "=", "$HOME"}, 0},
      {{"/usr/bin/test", "a;b", "=", "a"}, 1},
      {{"/bin/false"}, 1},
  };
  for (const auto& c : cases) {
    ChildProcess child(c.argv);
    ASSERT_GT(child.pid(), 0) << c.argv[1];
    EXPECT_EQ(std::optional<int>(c.exitCode), child.Wait(testsupport::kHangLimit)) << c.argv.back();
  }
}

TEST(Process, StartFailuresReportErrno) {
  errno = 0;
  EXPECT_EQ(-1, plat::proc::Spawn({}));
  EXPECT_EQ(EINVAL, errno);

  testsupport::TempDir dir;
  errno = 0;
  EXPECT_EQ(-1, plat::proc::Spawn({dir.path() + "/missing"}));
  EXPECT_EQ(ENOENT, errno);

  const std::string notExecutable = dir.Write("data", "#!/bin/sh\nexit 0\n");
  errno = 0;
  EXPECT_EQ(-1, plat::proc::Spawn({notExecutable}));
  EXPECT_EQ(EACCES, errno);
}

TEST(Process, PathSearchOnlyWhenAsked) {
  errno = 0;
  EXPECT_EQ(-1, plat::proc::Spawn({"true"})) << "a bare name is not looked up by default";
  EXPECT_EQ(ENOENT, errno);

  plat::proc::SpawnOptions options;
  options.searchPath = true;
  const pid_t pid = plat::proc::Spawn({"true"}, options);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::optional<int>(0), plat::proc::Wait(pid, testsupport::kHangLimit));
}

// The current folder for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// PATH as users' profiles leave it: an empty entry (a stray ':'), '.' or a
// relative folder names the current folder, where the user started the
// program (a download folder). Only the absolute folders count, whatever
// their order.
TEST(Process, APathSearchPassesOverEmptyAndRelativeEntries) {
  testsupport::TempDir dir;
  const std::string bin = dir.path() + "/bin dir";
  const std::string cwd = dir.path() + "/downloads";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(cwd + "/rel");
  // Each probe says which one ran through its exit code.
  const auto probe = [](const std::string& path, int code) {
    std::ofstream(path) << "#!/bin/sh\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
  };
  probe(bin + "/norv-probe", 7);
  probe(cwd + "/norv-probe", 66);
  probe(cwd + "/rel/norv-probe", 67);
  const ScopedCwd inDownloads(cwd);
  ScopedEnv env;
  const struct {
    std::string path;
    int expected;  // -1: not found
  } cases[] = {
      {":" + bin, 7},
      {bin + ":", 7},
      {".:" + bin, 7},
      {"rel:" + bin, 7},
      {"::rel:.:" + bin + "/", 7},
      {"", -1},
      {".", -1},
      {"rel:", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    env.Set("PATH", c.path);
    plat::proc::SpawnOptions options;
    options.searchPath = true;
    errno = 0;
    const pid_t pid = plat::proc::Spawn({"norv-probe"}, options);
    if (c.expected < 0) {
      EXPECT_EQ(-1, pid);
      EXPECT_EQ(ENOENT, errno);
      continue;
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::optional<int>(c.expected), plat::proc::Wait(pid, testsupport::kHangLimit));
  }
}

TEST(Process, WaitTimesOutOnARunningChild) {
  ChildProcess child({"/bin/sleep", "30"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(std::nullopt, child.Wait(20ms));
  ASSERT_EQ(0, kill(child.pid(), SIGTERM));
  EXPECT_EQ(std::optional<int>(128 + SIGTERM), child.Wait(testsupport::kHangLimit));
}

TEST(Process, WaitOnANonChildGivesNothing) {
  EXPECT_EQ(std::nullopt, plat::proc::Wait(getppid(), 0ms));
  EXPECT_EQ(std::nullopt, plat::proc::Wait(0, 0ms));
}

TEST(Process, WaitForEndGivesTheCodeOrNothingForANonChild) {
  const pid_t pid = plat::proc::Spawn({"/bin/sh", "-c", "exit 3"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::optional<int>(3), plat::proc::WaitForEnd(pid));
  EXPECT_EQ(std::nullopt, plat::proc::WaitForEnd(pid)) << "reaped already";
  EXPECT_EQ(std::nullopt, plat::proc::WaitForEnd(getppid()));
}

// With SIGCHLD ignored, as a parent may leave it, the system reaps a child
// itself: the wait for its end ends too, with nothing to tell. Once the
// program takes its children back, their codes come back.
TEST(Process, WaitForEndEndsWhenTheSystemReapsTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto withChildrenIgnored = [] {
    alarm(static_cast<unsigned>(testsupport::kHangLimit.count()));  // ends a hung wait
    std::signal(SIGCHLD, SIG_IGN);
    const pid_t lost = plat::proc::Spawn({"/bin/sh", "-c", "exit 3"});
    if (lost <= 0 || plat::proc::WaitForEnd(lost) != std::nullopt) testsupport::ChildExit(1);
    plat::proc::ReapOwnChildren();
    const pid_t kept = plat::proc::Spawn({"/bin/sh", "-c", "exit 3"});
    if (kept <= 0 || plat::proc::WaitForEnd(kept) != std::optional<int>(3)) testsupport::ChildExit(2);
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(withChildrenIgnored(), ::testing::ExitedWithCode(0), "");
}

// Without a descriptor for the process's end the waits look for it again
// now and then: one that gave up at once would spin in its callers' loops.
TEST(Process, WaitsWorkWithoutADescriptorLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto withoutDescriptors = [] {
    alarm(static_cast<unsigned>(testsupport::kHangLimit.count()));  // ends a hung wait
    int stop[2];
    if (pipe(stop) != 0) testsupport::ChildExit(1);
    // Ends with status 4 once its input closes.
    plat::proc::SpawnOptions options;
    options.passFd = stop[0];
    const pid_t pid = plat::proc::Spawn({"/bin/sh", "-c", "read line <&3; exit 4"}, options);
    close(stop[0]);
    if (pid <= 0) testsupport::ChildExit(2);
    testsupport::LoweredLimit noDescriptor(RLIMIT_NOFILE, static_cast<rlim_t>(testsupport::LowestFreeDescriptor()));
    if (plat::proc::Wait(pid, 50ms) != std::nullopt) testsupport::ChildExit(3);
    close(stop[1]);
    if (plat::proc::WaitForEnd(pid) != std::optional<int>(4)) testsupport::ChildExit(4);
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(withoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

std::string StatusLine(pid_t pid, const std::string& key) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return {};
  const std::size_t start = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// What the process's descriptors refer to ("pipe:[123]", file paths).
std::set<std::string> OpenTargets(pid_t pid) {
  std::set<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return targets;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::error_code ec;
    targets.insert(std::filesystem::read_symlink(folder + "/" + entry->d_name, ec).string());
  }
  closedir(dir);
  return targets;
}

// The child must not inherit our ignored SIGPIPE, blocked signals or open
// descriptors, whatever flags they were opened with.
TEST(Process, ChildStartsClean) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &oldPipe));
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &oldMask));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));  // deliberately without O_CLOEXEC

  ChildProcess child({"/bin/sleep", "30"});
  std::error_code ec;
  const std::string pipeName =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fds[0]), ec).string();

  close(fds[0]);
  close(fds[1]);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_GT(child.pid(), 0);

  // Bits of signals 1..31; the C library keeps its own real-time signals
  // ignored while it starts a child.
  const unsigned long long standard = (1ULL << 31) - 1;
  EXPECT_EQ(0u, std::stoull(StatusLine(child.pid(), "SigIgn"), nullptr, 16) & standard);
  EXPECT_EQ(0u, std::stoull(StatusLine(child.pid(), "SigBlk"), nullptr, 16));
  ASSERT_EQ(0u, pipeName.rfind("pipe:", 0)) << pipeName;
  EXPECT_EQ(0u, OpenTargets(child.pid()).count(pipeName)) << "the pipe leaked into the child";
}

}  // namespace
