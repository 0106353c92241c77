/*
 * Runs InitLogs against real ini files and a temporary log folder, then checks the returned level,
 * the engine's file path and what lies on disk. InitLogs is not handed a LogEngine but needs a
 * living one, so the tests declare an engine first, except the one that expects the exception. The
 * fixture supplies the folder and the ini object; Ini must run before InitLogs so that the
 * settings are loaded.
 */
#include "app/InitLogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace {

using norv::log::LogEngine;
using norv::log::LogEventHandler;

// Sorted because directory_iterator gives names in no fixed order, and callers compare the whole
// list.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// readlink writes no terminating null, so the string is built from the returned length. A failure,
// such as a path that is no link, gives an empty string.
std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

class InitLogsTest : public ::testing::Test {
 protected:
  // Loads an ini file with this content; logs go to a fresh folder.
  void Ini(const std::string& content) {
    // The tables call this repeatedly on one ini_, so each load has to replace the previous
    // content: a leftover NorvLog section would override the later Tracking cases.
    ini_.SetPath(dir_.Write("settings.ini", content));
    ASSERT_TRUE(ini_.Load());
  }
  std::string Logs() const { return dir_.File("logs"); }
  void SetUp() override { ASSERT_EQ(::mkdir(Logs().c_str(), 0700), 0); }

  testsupport::TempDir dir_;
  iniFile ini_;
};

TEST_F(InitLogsTest, LevelFromTheIniFile) {
  // Tracking levels 1 to 4 become WARN, NOTICE, DEBUG and TRACE1; an unknown number such as 7, or
  // an unknown name such as Bogus, falls back to DEBUG. In the last row a NorvLog section without
  // a Level still hides Tracking's 4, so the result is DEBUG and not TRACE1.
  struct Case {
    const char* ini;
    bool skip;
    int level;
  } cases[] = {
      {"", true, norv::log::DEBUG},
      {"[NorvLog]\nLevel=TRACE2\n", true, norv::log::DEBUG},  // skipped: nothing was loaded
      {"[NorvLog]\nLevel=TRACE2\nRetentionDays=3\n", false, norv::log::TRACE2},
      {"[norvlog]\nLEVEL=INFO\n", false, norv::log::INFO},
      {"[NorvLog]\nLevel=Bogus\n", false, norv::log::DEBUG},
      {"[NorvLog]\nLevel=debug\n", false, norv::log::DEBUG},
      {"[Tracking]\nlevel=1\n", false, norv::log::WARN},
      {"[Tracking]\nlevel=2\n", false, norv::log::NOTICE},
      {"[Tracking]\nlevel=3\n", false, norv::log::DEBUG},
      {"[Tracking]\nlevel=4\n", false, norv::log::TRACE1},
      {"[Tracking]\nlevel=7\n", false, norv::log::DEBUG},
      {"[NorvLog]\nRetentionDays=1\n[Tracking]\nlevel=4\n", false, norv::log::DEBUG},  // NorvLog wins
  };
  for (const auto& c : cases) {
    Ini(c.ini);
    // A new engine per case, destroyed at the end of the iteration, keeps one case's file handler
    // out of the next.
    LogEngine engine;
    EXPECT_EQ(InitLogs(ini_, c.skip, Logs()), c.level) << c.ini;
    const std::string path = engine.GetLogFilePath();
    EXPECT_EQ(path.rfind(Logs() + "/", 0), 0u) << path;
    EXPECT_EQ(engine.GetLogHandler("file")->level(), c.level) << c.ini;
  }
}

TEST_F(InitLogsTest, TrackingZeroCreatesNothing) {
  Ini("[Tracking]\nlevel=0\n");
  const std::string old = dir_.Write("logs/2013-11-13T07-38-20_1_Norv_Zederid.log", "old");
  // Thirty days are 2,592,000 seconds. The aged file is bait for the clean-up: afterwards the
  // folder must hold exactly this file, with no new log and no link beside it.
  const time_t when = std::time(nullptr) - 30 * 86400;
  struct utimbuf times { when, when };
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  LogEngine engine;
  EXPECT_EQ(InitLogs(ini_, false, Logs()), 0);
  EXPECT_EQ(engine.GetLogFilePath(), "");
  EXPECT_EQ(Entries(Logs()), std::vector<std::string>{"2013-11-13T07-38-20_1_Norv_Zederid.log"});
}

TEST_F(InitLogsTest, BadRetentionThrowsBeforeAnythingIsCreated) {
  // Covers letters, a negative number, trailing text, an empty value and a number too large for 32
  // bits. The cases share one folder, so a file left by an earlier one would show up in later
  // checks too.
  for (const char* bad : {"abc", "-1", "2x", "", "99999999999"}) {
    Ini(std::string("[NorvLog]\nLevel=DEBUG\nRetentionDays=") + bad + "\n");
    LogEngine engine;
    EXPECT_THROW(InitLogs(ini_, false, Logs()), norv::ExceptionBase<LogEventHandler>) << bad;
    EXPECT_EQ(engine.GetLogFilePath(), "") << bad;
    EXPECT_TRUE(Entries(Logs()).empty()) << bad;
  }
}

TEST_F(InitLogsTest, WithoutEngineItThrows) {
  Ini("");
  try {
    InitLogs(ini_, false, Logs());
    FAIL() << "no exception";
  } catch (const norv::ExceptionBase<LogEventHandler>& e) {
    EXPECT_STREQ(e.what(), "No LogEngine instance");
  }
  EXPECT_TRUE(Entries(Logs()).empty());
}

TEST_F(InitLogsTest, FileLinkStartLineAndCleanUp) {
  Ini("[NorvLog]\nRetentionDays=1\n");
  const std::string old = dir_.Write("logs/2013-11-13T07-38-20_1_Norv_Zederid.log", "old");
  // One day and a minute old, 86,460 seconds, which is just past the limit set by RetentionDays=1.
  const time_t when = std::time(nullptr) - 86400 - 60;
  struct utimbuf times { when, when };
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  const std::string link = Logs() + "/Norv_Zederid.txt";

  std::string firstPath;
  {
    // The block ends this engine before the second run creates its own; firstPath is declared
    // outside so that it can be checked afterwards.
    LogEngine engine;
    ASSERT_EQ(InitLogs(ini_, false, Logs()), norv::log::DEBUG);
    firstPath = engine.GetLogFilePath();
    const std::string name = firstPath.substr(Logs().size() + 1);
    EXPECT_NE(name.find("_" + std::to_string(::getpid()) + "_Norv_Zederid.log"), std::string::npos) << name;
    EXPECT_EQ(ReadLink(link), firstPath);
    EXPECT_FALSE(std::filesystem::exists(old));

    // Read while the engine is still alive, so the lines must have reached the file by now and not
    // wait for its destruction.
    const std::string content = testsupport::ReadFile(firstPath);
    EXPECT_NE(content.find("DEBUG: InitLogs: Creating symbolic link: \"" + link + "\" --> \"" + firstPath + "\"\n"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("INFO: Norv Zederid starting up. Time in UTC is: "), std::string::npos) << content;
    EXPECT_NE(content.find("DEBUG: CleanOldLogFiles: Deleting old log-file: \"" + old + "\"\n"), std::string::npos)
        << content;
  }

  // The next run moves the link to its own file; the previous one stays.
  LogEngine engine;
  ASSERT_EQ(InitLogs(ini_, false, Logs()), norv::log::DEBUG);
  const std::string secondPath = engine.GetLogFilePath();
  EXPECT_EQ(ReadLink(link), secondPath);
  EXPECT_TRUE(std::filesystem::exists(firstPath));
}

TEST_F(InitLogsTest, ALinkThatCannotBeReplacedIsOnlyAWarning) {
  Ini("");
  const std::string link = Logs() + "/Norv_Zederid.txt";
  // A directory occupies the link's name. It cannot be unlinked like a file, which forces the
  // failure, and it must still be there at the end while logging carries on.
  ASSERT_EQ(::mkdir(link.c_str(), 0700), 0);
  LogEngine engine;
  EXPECT_EQ(InitLogs(ini_, false, Logs()), norv::log::DEBUG);
  const std::string content = testsupport::ReadFile(engine.GetLogFilePath());
  EXPECT_NE(content.find("WARN: InitLogs: Failed to delete link \"" + link + "\": {errno "), std::string::npos)
      << content;
  EXPECT_NE(content.find("Norv Zederid starting up"), std::string::npos) << content;
  EXPECT_TRUE(std::filesystem::is_directory(link));
}

}  // namespace
