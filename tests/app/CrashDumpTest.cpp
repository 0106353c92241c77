/*
 * Checks crash reports by letting forked children really crash, since a fatal signal would
 * otherwise end the test program itself. A child turns the reports on with InitDumps and then
 * faults or terminates; the parent reaps it, reads from the wait status how it ended, and looks at
 * the files left in a temporary folder. The remaining tests need no child: they check the file
 * name, the conditions for writing dumps, the default folder and the refusal of an overlong path.
 */
#include "app/CrashDump.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "SystemFactsTestSupport.h"
#include "app/ProgramVersion.h"
#include "log/LogLevel.h"
#include "platform/CrashHandler.h"
#include "platform/Fs.h"

// The pointer itself is volatile, so the compiler has to load it at run time and can't use its
// known null value to drop or replace the store.
int* volatile g_noTarget = nullptr;

// The sanitizer build must see the fault, not stop at the null store.
__attribute__((noinline, no_sanitize("undefined"))) void CrashTheTestChild() {
  *g_noTarget = 1;
  asm volatile("");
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

using systemfacts_test::LogCapture;

// A folder that can't be opened gives the same empty set as an empty one, so a test that expects
// reports must check the count before it uses an entry. Names starting with a dot are left out,
// which also covers "." and "..".
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

// The exit codes tell a broken set-up from a crash: 3 means InitDumps failed, 0 that the store did
// not end the child. _exit keeps the child from running the exit handlers and flushing the stdio
// buffers it inherited from the test program.
pid_t StartCrashingChild(const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!InitDumps(folder)) _exit(3);
    CrashTheTestChild();
    _exit(0);
  }
  return pid;
}

// Waits for the child to end and returns the raw wait status, which callers must take apart with
// the WIF macros. It also leaves no zombie behind.
int Reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(CrashDumpTest, FileNameCarriesVersionStartTimeAndPid) {
  platformtest::ScopedEnv env;
  env.Set("TZ", std::string("UTC"));
  // The C library keeps the zone it has read, so a changed TZ is sure to count only after tzset.
  tzset();
  EXPECT_EQ(CrashDumpFileName("13.11.13223.0", 1384328300, 4711),
            "Norv_Zederid_13.11.13223.0_2013-Nov-13_07-38-20_4711.dmp");
  // 49 days after 13 November is 1 January: 17 days reach 30 November, 31 more reach 31 December,
  // and one more changes the year. An empty version leaves its two underscores side by side.
  EXPECT_EQ(CrashDumpFileName("", 1384328300 + 86400 * 49, 1), "Norv_Zederid__2014-Jan-01_07-38-20_1.dmp");
  env.Set("TZ", std::nullopt);
  tzset();
}

TEST(CrashDumpTest, WantedOnlyFromInfoOnAndWhenNotDisabled) {
  EXPECT_TRUE(CrashDumpsWanted(norv::log::INFO, "no"));
  EXPECT_TRUE(CrashDumpsWanted(norv::log::TRACE4, ""));
  EXPECT_FALSE(CrashDumpsWanted(norv::log::WARN, "no"));
  EXPECT_FALSE(CrashDumpsWanted(norv::log::INFO, "yes"));
}

TEST(CrashDumpTest, TwoChildrenCrashingInTheSameSecondLeaveOneReportEach) {
  testsupport::TempDir temp;
  const std::string folder = temp.File("product/dump");
  const pid_t first = StartCrashingChild(folder);
  const pid_t second = StartCrashingChild(folder);
  // Both children were started before either is reaped, so they can crash at the same time; the
  // pid keeps their file names apart even when the start second is equal.
  for (pid_t pid : {first, second}) {
    const int status = Reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  }
  const auto files = FilesIn(folder);
  ASSERT_EQ(files.size(), 2u);
  const std::string version = GetModuleFileVersion();
  for (pid_t pid : {first, second}) {
    // The version's dots are escaped, so 13.11 becomes 13\.11 and matches only real dots.
    const std::regex name("Norv_Zederid_" + std::regex_replace(version, std::regex("\\."), "\\.") +
                          "_\\d{4}-[A-Z][a-z]{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}_" + std::to_string(pid) + "\\.dmp");
    int matches = 0;
    for (const auto& f : files)
      if (std::regex_match(f, name)) {
        ++matches;
        const std::string text = testsupport::ReadFile(folder + "/" + f);
        // rfind with position 0 can only match at the very start, so this tests how the text
        // begins without searching all of it.
        EXPECT_EQ(text.rfind("Norv Zederid " + version + " crash report\nPid: " + std::to_string(pid), 0), 0u);
        EXPECT_NE(text.find("Signal: 11 (SIGSEGV)"), std::string::npos);
      }
    EXPECT_EQ(matches, 1) << pid;
  }
}

// The start-up's QA crash ends the process through std::terminate.
[[noreturn]] void TerminateLikeTheQaCrash() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
  // An exception that leaves a noexcept function calls std::terminate, whose default handler
  // aborts. Hence the SIGABRT that the parent expects.
  throw std::runtime_error("QA crash");
#pragma GCC diagnostic pop
}

TEST(CrashDumpTest, AnUnhandledExceptionLeavesOneReport) {
  testsupport::TempDir temp;
  pid_t pid = fork();
  if (pid == 0) {
    if (!InitDumps(temp.path())) _exit(3);
    TerminateLikeTheQaCrash();
  }
  const int status = Reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  const auto files = FilesIn(temp.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(testsupport::ReadFile(temp.path() + "/" + *files.begin()).find("Signal: 6 (SIGABRT)"), std::string::npos);
}

TEST(CrashDumpTest, RemovedFilterLeavesNoReport) {
  testsupport::TempDir temp;
  pid_t pid = fork();
  if (pid == 0) {
    if (!InitDumps(temp.path())) _exit(3);
    // The fault comes after the removal, so the child must die as if InitDumps had never been
    // called, and the folder must stay empty.
    RemoveCrashDumpFilter();
    CrashTheTestChild();
    _exit(0);
  }
  const int status = Reap(pid);
  if (kSanitizerHandlesFaults)
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  else
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  EXPECT_TRUE(FilesIn(temp.path()).empty());
}

TEST(CrashDumpTest, APathTooLongForTheHandlerLeavesReportsOff) {
  testsupport::TempDir temp;
  LogCapture log;
  std::string folder = temp.path();
  while (folder.size() + 210 < plat::crash::kMaxPath) folder += "/" + std::string(200, 'd');
  // The path ends up kMaxPath - 9 characters long: the old size, one slash and kMaxPath - size -
  // 10 letters. So the folder alone fits but a report's name no longer does. The loop stops with
  // at most 210 characters to go, which keeps this last name within 200 letters, below the usual
  // limit of 255 for one path component.
  folder += "/" + std::string(plat::crash::kMaxPath - folder.size() - 10, 'e');  // the file name won't fit
  ASSERT_LT(folder.size(), plat::crash::kMaxPath);
  EXPECT_FALSE(InitDumps(folder));
  EXPECT_FALSE(plat::crash::Installed());
  EXPECT_TRUE(FilesIn(temp.path()).empty());  // nothing created
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The line is cut at the log buffer's size; its start is what matters.
  EXPECT_EQ(lines[0].rfind("INFO Enabling minidump on crash in directory: \"" + folder.substr(0, 500), 0), 0u);
  EXPECT_EQ(lines[1].rfind("WARN Crash dumps stay disabled", 0), 0u) << lines[1];
}

TEST(CrashDumpTest, DefaultFolderIsInThePrivateTemporaryFolder) {
  const std::string folder = DefaultDumpFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder, plat::fs::TempDir() + "dump");
}

}  // namespace
