/*
 * Checks the exact text LogToFile produces, both from FormatLine alone and from files written in a
 * temporary folder. Most file tests build records with a fixed local time, pin the thread id with
 * SetThreadIdSource, write, and compare what the file holds. Where an inner block surrounds the
 * writes, its end destroys the handler before the file is read. The later tests go through a
 * LogEngine and the logging helpers, or construct the handler on paths it has to refuse. Two tests
 * fork, so that a resource limit or a new process id stays within the child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>

#include "log/Log.h"
#include "log/LogFunctions.h"
#include "log/LogToFile.h"
#include "support/TempDir.h"

using namespace norv::log;

namespace {

// A local wall-clock time, independent of the machine's time zone.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                                int micros) {
  // A std::tm counts years from 1900 and months from 0, so 2013 and November are stored as 113 and
  // 10.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime decide whether daylight saving time applies on that date; 0 would
  // state that it does not and could shift the hour.
  tm.tm_isdst = -1;
  // time_t is in whole seconds here, so the microseconds are added afterwards.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// The time is fixed at 07:38:20 on 2013-11-13, which is why expected lines can be literal text;
// only the fraction varies.
LogRecord Record(int level, int category, std::string text, int micros = 123456) {
  LogRecord r;
  r.level = level;
  r.category = category;
  r.text = std::move(text);
  r.time = LocalTime(2013, 11, 13, 7, 38, 20, micros);
  return r;
}

TEST(LogToFile, GoldenLines) {
  // The second byte is NUL, so the length has to come from sizeof less the terminator. Built from
  // the pointer alone, the string would end after "n".
  static const char kControls[] = "n\0b\a\x1b\x7f|\t\v\f|\x80\xff\xc3\xa9";
  struct Case {
    const char* what;
    LogRecord record;
    pid_t thread;
    std::string expected;
  } cases[] = {
      {"categories other than GENERAL", Record(INFO, GENERAL | NETWORK, "hello"), 0x1a2c,
       "2013-11-13T07:38:20.123456 1a2c INFO: NETWORK hello\n"},
      {"GENERAL alone has no names", Record(DEBUG, GENERAL, "plain"), 0x4711,
       "2013-11-13T07:38:20.123456 4711 DEBUG: plain\n"},
      {"several categories", Record(TRACE4, SECURITY | IPC | FUNCTION_CALL, "x"), 0xabcdef,
       "2013-11-13T07:38:20.123456 abcdef TRACE4: SECURITY|IPC|FUNCTION_CALL x\n"},
      {"no thread", Record(ERROR, GENERAL, "t"), 0, "2013-11-13T07:38:20.123456 {Not-any-thread} ERROR: t\n"},
      {"zero fraction", Record(WARN, GENERAL, "w", 0), 0x10, "2013-11-13T07:38:20 10 WARN: w\n"},
      {"small fraction keeps its digits", Record(WARN, GENERAL, "w", 7), 0x10,
       "2013-11-13T07:38:20.000007 10 WARN: w\n"},
      {"CR dropped, inner LF continues, final LF dropped", Record(INFO, GENERAL, "one\r\ntwo\nthree\n"), 1,
       "2013-11-13T07:38:20.123456 1 INFO: one\n  two\n  three\n"},
      {"empty continuation kept inside", Record(INFO, GENERAL, "a\n\nb"), 1,
       "2013-11-13T07:38:20.123456 1 INFO: a\n  \n  b\n"},
      {"control bytes escaped, tab VT FF and high bytes kept",
       Record(INFO, GENERAL, std::string(kControls, sizeof kControls - 1)), 1,
       std::string("2013-11-13T07:38:20.123456 1 INFO: n%00b%07%1b%7f|\t\v\f|\x80\xff\xc3\xa9\n")},
      {"percent itself is kept", Record(INFO, GENERAL, "100%"), 1, "2013-11-13T07:38:20.123456 1 INFO: 100%\n"},
  };
  for (const auto& c : cases) {
    // The thread id is an argument here, so neither a file nor a thread id source is involved.
    EXPECT_EQ(LogToFile::FormatLine(c.record, c.thread), c.expected) << c.what;
  }
}

TEST(LogToFile, WriteAppendsExactLines) {
  testsupport::TempDir dir;
  const std::string path = dir.File("golden.log");
  {
    LogToFile file(path, "file", TRACE4, ALL_CATEGORIES);
    file.SetThreadIdSource([] { return pid_t{0x1a2c}; });
    // Differs from the records before it in the second, not just the fraction: a time text reused
    // from the previous line would show 20 instead of 21.
    LogRecord next_second = Record(ERROR, AUTH, "d");
    next_second.time = LocalTime(2013, 11, 13, 7, 38, 21, 5);
    file.Write(Record(INFO, GENERAL | NETWORK, "a\nb\n", 123456));
    file.Write(Record(INFO, GENERAL, "b", 7));
    file.Write(Record(INFO, GENERAL, "c", 0));
    file.Write(next_second);
  }
  EXPECT_EQ(testsupport::ReadFile(path),
            "2013-11-13T07:38:20.123456 1a2c INFO: NETWORK a\n"
            "  b\n"
            "2013-11-13T07:38:20.000007 1a2c INFO: b\n"
            "2013-11-13T07:38:20 1a2c INFO: c\n"
            "2013-11-13T07:38:21.000005 1a2c ERROR: AUTH d\n");
}

TEST(LogToFile, AShortLineAfterAHugeOneIsWrittenWhole) {
  testsupport::TempDir dir;
  const std::string path = dir.File("huge.log");
  // The exact comparison below would expose bytes of this long line left behind in a reused
  // buffer, or a length carried over to the short one.
  const std::string huge(100000, 'h');
  {
    LogToFile file(path, "file", TRACE4, ALL_CATEGORIES);
    file.SetThreadIdSource([] { return pid_t{0x1a2c}; });
    file.Write(Record(INFO, GENERAL, huge, 1));
    file.Write(Record(INFO, GENERAL, "s", 2));
  }
  EXPECT_EQ(testsupport::ReadFile(path), "2013-11-13T07:38:20.000001 1a2c INFO: " + huge +
                                             "\n2013-11-13T07:38:20.000002 1a2c INFO: s\n");
}

// A full disk cuts a line short; once there is room again, the next line
// starts on a line of its own instead of running on after the cut one. The
// file size limit stands for the full disk, in a child so that the limit
// touches nothing else.
TEST(LogToFile, TheLineAfterOneCutShortByAFullDiskStartsOnItsOwnLine) {
  testsupport::TempDir dir;
  const std::string path = dir.File("full.log");
  const LogRecord first = Record(INFO, GENERAL, "first", 1);
  const LogRecord cut = Record(INFO, GENERAL, "cut short by the limit", 2);
  const LogRecord third = Record(INFO, GENERAL, "third", 3);
  // Twenty bytes end right after the dot of the time, so what remains of the cut line is
  // "2013-11-13T07:38:20.".
  constexpr std::size_t kRoom = 20;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ ends a process by default. With it ignored, a write that crosses the limit comes back
  // short or fails with EFBIG, as an error the handler can meet.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    LogToFile file(path, "file", TRACE4, ALL_CATEGORIES);
    file.SetThreadIdSource([] { return pid_t{0x1a2c}; });
    file.Write(first);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is changed. The hard limit stays where it was, so the child may raise
    // the soft one again without privileges.
    const rlim_t unlimited = limit.rlim_cur;
    // RLIMIT_FSIZE bounds the file's total size, so the first line counts too: 44 bytes plus 20
    // gives a limit of 64.
    limit.rlim_cur = LogToFile::FormatLine(first, 0x1a2c).size() + kRoom;
    // The exit codes differ per step, and the parent prints the raw status: 512 means this call
    // failed, 768 the one that restores the limit. _exit also keeps the child from running the
    // parent's exit handlers.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    file.Write(cut);
    limit.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    file.Write(third);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The newline between the cut text and the third line belongs to neither record; the handler has
  // to add it once writing works again.
  EXPECT_EQ(testsupport::ReadFile(path), LogToFile::FormatLine(first, 0x1a2c) +
                                             LogToFile::FormatLine(cut, 0x1a2c).substr(0, kRoom) + "\n" +
                                             LogToFile::FormatLine(third, 0x1a2c));
}

TEST(LogToFile, WritesThroughTheEngineAndReplacesALeftoverFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("run.log", "left over from before\n");
  {
    // The logging calls below name no engine, so the test relies on this local one receiving them.
    LogEngine engine;
    // At level DEBUG the TRACE1 record below has to be dropped.
    auto file = std::make_shared<LogToFile>(path, "file", DEBUG, ALL_CATEGORIES);
    file->SetThreadIdSource([] { return pid_t{0x2a}; });
    engine.AddHandler(file);
    EXPECT_EQ(engine.GetLogFilePath(), path);
    NORV_LOG(INFO, GENERAL | NETWORK) << "first";
    NORV_LOG(TRACE1, GENERAL) << "too verbose";
    LogWarning("second\n");
  }
  const std::string content = testsupport::ReadFile(path);
  EXPECT_EQ(content.find("left over"), std::string::npos);
  // The engine's own level line, then the two records.
  const std::string levelLine =
      " 2a DEBUG: Log-level is now DEBUG and filter is "
      "GENERAL|SECURITY|TRANSFER|AUTH|IO|NETWORK|THREADS|IPC|STATS|FUNCTION_CALL (1023)\n";
  // The level line must come first, so only the text up to the first newline is searched. Its time
  // is the real one and is left out of the comparison.
  const auto first = content.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(content.substr(0, first + 1).find(levelLine), std::string::npos) << content;
  EXPECT_NE(content.find(" 2a INFO: NETWORK first\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" 2a WARN: second\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("too verbose"), std::string::npos);
  // Three newlines for three records: the one that ends "second\n" adds no blank line.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
}

TEST(LogToFile, DefaultThreadIdIsTheWritersKernelId) {
  testsupport::TempDir dir;
  const std::string path = dir.File("tid.log");
  LogEngine engine;
  // No thread id source is set, so the default one is at work. The handler stays open while the
  // file is read, so the line must have reached the file when LogInfo returns.
  engine.AddHandler(std::make_shared<LogToFile>(path, "file", INFO, ALL_CATEGORIES));
  LogInfo("mine");
  char expected[32];
  std::snprintf(expected, sizeof expected, " %x INFO: mine\n", static_cast<unsigned>(::gettid()));
  EXPECT_NE(testsupport::ReadFile(path).find(expected), std::string::npos);
}

TEST(LogToFile, AForkedChildWritesItsOwnThreadId) {
  testsupport::TempDir dir;
  const std::string path = dir.File("fork.log");
  LogEngine engine;
  engine.AddHandler(std::make_shared<LogToFile>(path, "file", INFO, ALL_CATEGORIES));
  LogInfo("parent");  // the parent's id is now known to this thread
  // fork copies the thread's memory, so an id remembered before it would be the parent's and wrong
  // in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogInfo("child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  char expected[32];
  // The child has a single thread, whose kernel id equals its process id, so the value fork
  // returned is the one to look for.
  std::snprintf(expected, sizeof expected, " %x INFO: child\n", static_cast<unsigned>(child));
  EXPECT_NE(testsupport::ReadFile(path).find(expected), std::string::npos) << testsupport::ReadFile(path);
}

// Refused paths throw with the file and the reason: without a log, that text
// is all the user is told. A logs folder that is a plain file fails even root.
TEST(LogToFile, RefusesToWriteThroughALinkOrIntoAMissingFolder) {
  testsupport::TempDir dir;
  const std::string victim = dir.Write("victim.txt", "keep me");
  const std::string link = dir.File("planted.log");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string plain = dir.Write("logs", "a file, not a folder");
  LogEngine engine;  // the throw logs through it
  // An exclusive create reports EEXIST for a name that is already there, even if it is a link. The
  // other two fail on the folder: one does not exist, one is a plain file.
  const struct {
    std::string path;
    int error;
  } cases[] = {{link, EEXIST}, {dir.File("missing/x.log"), ENOENT}, {plain + "/x.log", ENOTDIR}};
  for (const auto& c : cases) {
    try {
      LogToFile file(c.path, "file", DEBUG, ALL_CATEGORIES);
      // Reached only if the constructor did not throw; the loop still goes on to the next path.
      ADD_FAILURE() << "opened " << c.path;
    } catch (const norv::ExceptionBase<LogEventHandler>& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to open log-file " + c.path + " for append: " + FormatErrno(c.error));
    }
  }
  // Unchanged contents show that the refused opens neither emptied nor extended what was there.
  EXPECT_EQ(testsupport::ReadFile(victim), "keep me");
  EXPECT_EQ(testsupport::ReadFile(plain), "a file, not a folder");
}

}  // namespace
