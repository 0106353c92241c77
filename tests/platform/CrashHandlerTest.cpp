#include "platform/CrashHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

// Opaque to the optimiser, so the store below really faults.
int* volatile g_nothing = nullptr;

// The sanitizer build must see the fault, not stop at the null store.
__attribute__((noinline, no_sanitize("undefined"))) void CrashHereForTheReport() {
  *g_nothing = 42;
  asm volatile("");  // keeps the call from becoming a tail jump
}

namespace {

// The address and thread sanitizers keep their own SIGSEGV handler, which
// ends the process with an exit code: that is the behaviour a removed
// handler restores there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHandlesFaults = true;
#else
constexpr bool kSanitizerHandlesFaults = false;
#endif

// Runs body in a forked child and returns its wait status.
int RunChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

bool KilledBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// The function addr2line names for "module +0xoffset".
std::string Symbolise(const std::string& module, const std::string& offset) {
  testsupport::ChildProcess tool({"addr2line", "-C", "-f", "-e", module, offset});
  EXPECT_TRUE(tool.ok());
  tool.CloseInput();
  tool.ReadUntil("\x01never", std::chrono::seconds(30));
  return tool.output().substr(0, tool.output().find('\n'));
}

TEST(CrashHandlerTest, ASegfaultLeavesAReportThatNamesTheCrashingFunction) {
  testsupport::TempDir dir;
  const std::string report = dir.File("crash.dmp");
  const int status = RunChild([&] {
    if (!plat::crash::Install(report, "Test build 1.2.3.4\n")) _exit(3);
    CrashHereForTheReport();
  });
  EXPECT_TRUE(KilledBy(status, SIGSEGV)) << "status " << status;

  const std::string text = testsupport::ReadFile(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("Test build 1.2.3.4\nPid: ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("Signal: 11 (SIGSEGV)\n"), std::string::npos);
  EXPECT_NE(text.find("Fault address: 0x0\n"), std::string::npos);
  EXPECT_NE(text.find("Maps:\n"), std::string::npos);

  std::smatch m;
  const std::regex pcLine("Fault pc: 0x[0-9a-f]+ (/[^\\n]*) \\+(0x[0-9a-f]+)\\n");
  ASSERT_TRUE(std::regex_search(text, m, pcLine)) << text.substr(0, 2000);
  EXPECT_NE(Symbolise(m[1], m[2]).find("CrashHereForTheReport"), std::string::npos);

  // One of the backtrace frames is the faulting function too.
  const std::regex frameLine("  #\\d+ 0x[0-9a-f]+ (/[^\\n]*) \\+(0x[0-9a-f]+)\\n");
  bool found = false;
  const std::string backtrace = text.substr(text.find("Backtrace:"), text.find("Maps:") - text.find("Backtrace:"));
  for (std::sregex_iterator it(backtrace.begin(), backtrace.end(), frameLine), end; it != end && !found; ++it)
    found = Symbolise((*it)[1], (*it)[2]).find("CrashHereForTheReport") != std::string::npos;
  EXPECT_TRUE(found) << backtrace;
}

TEST(CrashHandlerTest, AnAbortIsReportedAndStillEndsTheProcessWithItsSignal) {
  testsupport::TempDir dir;
  const std::string report = dir.File("abort.dmp");
  const int status = RunChild([&] {
    if (!plat::crash::Install(report)) _exit(3);
    std::abort();
  });
  EXPECT_TRUE(KilledBy(status, SIGABRT)) << "status " << status;
  EXPECT_NE(testsupport::ReadFile(report).find("Signal: 6 (SIGABRT)\n"), std::string::npos);
}

TEST(CrashHandlerTest, RemoveRestoresTheDefaultBehaviour) {
  testsupport::TempDir dir;
  const std::string report = dir.File("none.dmp");
  const int status = RunChild([&] {
    if (!plat::crash::Install(report)) _exit(3);
    plat::crash::Remove();
    if (plat::crash::Installed()) _exit(4);
    CrashHereForTheReport();
  });
  if (kSanitizerHandlesFaults)
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  else
    EXPECT_TRUE(KilledBy(status, SIGSEGV)) << "status " << status;
  EXPECT_NE(access(report.c_str(), F_OK), 0);
}

TEST(CrashHandlerTest, RefusesPathsItCannotHold) {
  EXPECT_FALSE(plat::crash::Install(""));
  EXPECT_FALSE(plat::crash::Install("/tmp/" + std::string(plat::crash::kMaxPath, 'x')));
  EXPECT_FALSE(plat::crash::Installed());
}

TEST(CrashHandlerTest, DoesNotFollowASymlinkPlantedAtTheReportPath) {
  testsupport::TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  const std::string report = dir.File("planted.dmp");
  ASSERT_EQ(symlink(victim.c_str(), report.c_str()), 0);
  const int status = RunChild([&] {
    if (!plat::crash::Install(report)) _exit(3);
    CrashHereForTheReport();
  });
  EXPECT_TRUE(KilledBy(status, SIGSEGV));
  EXPECT_EQ(testsupport::ReadFile(victim), "keep");
}

}  // namespace
