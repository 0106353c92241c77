#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "platform/Fs.h"
#include "platform/Proc.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace {

using platformtest::ChildProcess;
using namespace std::chrono_literals;

const std::string kSleep = "/bin/sleep";

std::string Canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

const plat::proc::ProcInfo* Find(const std::vector<plat::proc::ProcInfo>& list, pid_t pid) {
  for (const auto& info : list)
    if (info.pid == pid) return &info;
  return nullptr;
}

// A child started through a launcher (setpriv, env) shows the launcher's
// state until it has replaced itself; wait, with a time-out, until it has.
::testing::AssertionResult WaitForExe(pid_t pid, const std::string& exe) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    seen = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (seen == exe) return ::testing::AssertionSuccess();
    std::this_thread::yield();
  }
  return ::testing::AssertionFailure() << pid << " still runs " << seen;
}

::testing::AssertionResult WaitForEnviron(pid_t pid, const std::string& entry) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  while (std::chrono::steady_clock::now() < deadline) {
    if (testsupport::ReadFile(path).find(entry) != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::yield();
  }
  return ::testing::AssertionFailure() << pid << " never showed " << entry;
}

// Clock ticks since boot, from /proc/uptime.
std::uint64_t UptimeTicks() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return static_cast<std::uint64_t>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK))) + 1;
}

TEST(Proc, SnapshotShowsAStartedProcess) {
  const std::uint64_t ownStart = plat::proc::CreationTime(getpid());
  ASSERT_NE(0u, ownStart);
  ChildProcess child({kSleep, "30"});
  ASSERT_GT(child.pid(), 0);

  std::vector<plat::proc::ProcInfo> list;
  ASSERT_TRUE(plat::proc::Snapshot(list));
  const plat::proc::ProcInfo* info = Find(list, child.pid());
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(Canonical(kSleep), info->exePath);
  EXPECT_EQ("sleep", info->exeName);
  EXPECT_EQ(geteuid(), info->uid);
  EXPECT_GE(info->startTime, ownStart);
  EXPECT_LE(info->startTime, UptimeTicks());
  EXPECT_EQ(plat::proc::CreationTime(child.pid()), info->startTime);
  EXPECT_EQ(plat::proc::SessionId(getpid()), info->sessionId) << "a child stays in our session";

  const plat::proc::ProcInfo* self = Find(list, getpid());
  ASSERT_NE(nullptr, self);
  EXPECT_EQ(Canonical("/proc/self/exe"), self->exePath);
}

// A process that ends between the open and the read of its /proc file makes
// read() fail; a directory makes it fail the same way, on demand.
TEST(Proc, ReadProcFileReportsAFailedReadInsteadOfThrowing) {
  testsupport::TempDir dir;
  std::string out = "stale";
  bool ok = true;
  EXPECT_NO_THROW(ok = plat::proc::ReadProcFile(dir.path(), out));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(plat::proc::ReadProcFile(dir.path() + "/missing", out));
  ASSERT_TRUE(plat::proc::ReadProcFile("/proc/self/comm", out));
  EXPECT_FALSE(out.empty());
}

// The command name sits in parentheses inside /proc/<pid>/stat and may hold
// ')' and blanks itself; the start time must still come from field 22.
TEST(Proc, CreationTimeWithParenthesesInTheName) {
  testsupport::TempDir dir;
  const std::string tricky = dir.path() + "/x) 1 2 (y";
  std::filesystem::create_symlink(Canonical(kSleep), tricky);

  ChildProcess plain({kSleep, "30"});
  ChildProcess odd({tricky, "30"});
  ASSERT_GT(plain.pid(), 0);
  ASSERT_GT(odd.pid(), 0);
  const std::uint64_t plainStart = plat::proc::CreationTime(plain.pid());
  const std::uint64_t oddStart = plat::proc::CreationTime(odd.pid());
  ASSERT_NE(0u, plainStart);
  EXPECT_GE(oddStart, plainStart);
  EXPECT_LE(oddStart, UptimeTicks());
}

// A process that has ended but is not yet reaped has no executable left;
// its name then comes from comm.
TEST(Proc, SnapshotNamesAProcessWithoutExeFromComm) {
  ChildProcess child({"/bin/true"});
  ASSERT_GT(child.pid(), 0);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT));

  std::vector<plat::proc::ProcInfo> list;
  ASSERT_TRUE(plat::proc::Snapshot(list));
  const plat::proc::ProcInfo* zombie = Find(list, child.pid());
  ASSERT_NE(nullptr, zombie);
  EXPECT_EQ("", zombie->exePath);
  EXPECT_EQ("true", zombie->exeName);
  EXPECT_NE(0u, zombie->startTime);
}

TEST(Proc, GoneProcessIsUnknown) {
  ChildProcess child({"/bin/true"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(std::optional<int>(0), child.Wait(testsupport::kHangLimit));
  EXPECT_EQ(0u, plat::proc::CreationTime(child.pid()));
  EXPECT_EQ(-1, plat::proc::SessionId(child.pid()));
  EXPECT_FALSE(plat::proc::SameSession(getpid(), child.pid()));
  EXPECT_FALSE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), "/bin/true"));
  EXPECT_EQ(0u, plat::proc::CreationTime(0));
  EXPECT_EQ(-1, plat::proc::SessionId(-5));
}

TEST(Proc, SessionIdMatchesKernelValue) {
  const std::string raw = testsupport::ReadFile("/proc/self/sessionid");
  const std::int64_t id = plat::proc::SessionId(getpid());
  if (raw.empty() || std::stoull(raw) == 4294967295ULL) {
    EXPECT_EQ(-1, id) << "an unset audit session";
  } else {
    EXPECT_EQ(static_cast<std::int64_t>(std::stoull(raw)), id);
  }
}

TEST(Proc, TerminateOnlyMatchingExecutable) {
  ChildProcess child({kSleep, "30"});
  ASSERT_GT(child.pid(), 0);

  EXPECT_FALSE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), "/bin/true"));
  EXPECT_FALSE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), "/no/such/file"));
  EXPECT_FALSE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), ""));
  EXPECT_EQ(std::nullopt, child.Wait(0ms)) << "a refused terminate leaves the process running";

  // Named through the /bin symlink: the same file is the same executable.
  EXPECT_TRUE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), kSleep));
  EXPECT_EQ(std::optional<int>(128 + SIGKILL), child.Wait(testsupport::kHangLimit));
}

// A program whose file was replaced keeps its name in the list, but the new
// file at that path is another executable and its name does not cover it;
// only a terminate that asks for earlier files of the path ends it.
TEST(Proc, ReplacedExecutable) {
  testsupport::TempDir dir;
  const std::string program = dir.path() + "/Norv_Zederid";
  std::filesystem::copy_file(Canonical(kSleep), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ChildProcess child({program, "30"});
  ASSERT_GT(child.pid(), 0);
  std::filesystem::remove(program);
  std::filesystem::copy_file(Canonical(kSleep), program);

  std::vector<plat::proc::ProcInfo> list;
  ASSERT_TRUE(plat::proc::Snapshot(list));
  const plat::proc::ProcInfo* info = Find(list, child.pid());
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(program + " (deleted)", info->exePath);
  EXPECT_EQ("Norv_Zederid", info->exeName);
  EXPECT_FALSE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), program));
  EXPECT_EQ(std::nullopt, child.Wait(0ms));

  EXPECT_TRUE(plat::proc::RunsReplacedFile(child.pid(), program));
  EXPECT_FALSE(plat::proc::RunsReplacedFile(child.pid(), dir.path() + "/Other"));
  EXPECT_FALSE(plat::proc::RunsReplacedFile(getpid(), plat::fs::ModulePath()));
  EXPECT_FALSE(
      plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), dir.path() + "/Other", true));
  EXPECT_EQ(std::nullopt, child.Wait(0ms));
  EXPECT_TRUE(plat::proc::Terminate(child.pid(), plat::proc::CreationTime(child.pid()), program, true));
  EXPECT_EQ(std::optional<int>(128 + SIGKILL), child.Wait(testsupport::kHangLimit));
}

// A record read before the process ended names, once its pid is handed
// out again, another process with another start time: that one is left
// alone, whatever else matches.
TEST(Proc, TerminateOnlyTheProcessOfTheRecordedStartTime) {
  ChildProcess child({kSleep, "30"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(WaitForExe(child.pid(), Canonical(kSleep)));
  const std::uint64_t started = plat::proc::CreationTime(child.pid());
  ASSERT_NE(0u, started);

  for (const std::uint64_t stale : {started - 1, started + 1, std::uint64_t{0}}) {
    EXPECT_FALSE(plat::proc::Terminate(child.pid(), stale, kSleep)) << stale;
    EXPECT_FALSE(plat::proc::Terminate(child.pid(), stale, kSleep, true)) << stale;
  }
  EXPECT_EQ(std::nullopt, child.Wait(0ms)) << "a stale record signals nothing";

  EXPECT_TRUE(plat::proc::Terminate(child.pid(), started, kSleep));
  EXPECT_EQ(std::optional<int>(128 + SIGKILL), child.Wait(testsupport::kHangLimit));
}

TEST(Proc, TerminateRefusesAnotherUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ChildProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kSleep, "30"});
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(WaitForExe(other.pid(), Canonical(kSleep)));

  // Root could kill it; the uid check must still refuse.
  EXPECT_FALSE(plat::proc::Terminate(other.pid(), plat::proc::CreationTime(other.pid()), kSleep));
  EXPECT_EQ(std::nullopt, other.Wait(0ms));
  EXPECT_FALSE(plat::proc::SameSession(getpid(), other.pid()));
}

TEST(Proc, SameSessionForOwnChild) {
  ChildProcess child({kSleep, "30"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(plat::proc::SameSession(getpid(), child.pid()));
  EXPECT_TRUE(plat::proc::SameSession(child.pid(), child.pid()));
}

// Without audit sessions the desktop session id tells two processes apart.
TEST(Proc, SessionFromXdgSessionIdWhenNoAuditSession) {
  if (plat::proc::SessionId(getpid()) >= 0) GTEST_SKIP() << "audit sessions decide on this machine";
  ChildProcess a({"/usr/bin/env", "XDG_SESSION_ID=7", kSleep, "30"});
  ChildProcess b({"/usr/bin/env", "XDG_SESSION_ID=8", kSleep, "30"});
  ChildProcess c({"/usr/bin/env", "XDG_SESSION_ID=7", kSleep, "30"});
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  ASSERT_GT(c.pid(), 0);
  // The new program's environment appears in /proc a moment after its exe.
  const std::pair<pid_t, const char*> started[] = {
      {a.pid(), "XDG_SESSION_ID=7"}, {b.pid(), "XDG_SESSION_ID=8"}, {c.pid(), "XDG_SESSION_ID=7"}};
  for (const auto& [pid, entry] : started) {
    ASSERT_TRUE(WaitForExe(pid, Canonical(kSleep)));
    ASSERT_TRUE(WaitForEnviron(pid, entry));
  }
  EXPECT_TRUE(plat::proc::SameSession(a.pid(), c.pid()));
  EXPECT_FALSE(plat::proc::SameSession(a.pid(), b.pid()));
}

}  // namespace
