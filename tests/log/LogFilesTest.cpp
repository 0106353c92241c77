/*
 * Checks how log files are named from a time and a process id, and which of them CleanOldLogFiles
 * removes from a folder. The fixture creates files with a chosen age in a temporary folder and
 * records what the cleaning logs. Deletion depends on name, age and file type together, so the
 * tests vary these one by one.
 */
#include "log/LogFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "log/LogEngine.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace norv::log;

namespace {

// Gives 13 November 2013, 07:38:20 local time, plus the given microseconds. Months count from 0,
// so 10 is November. Going through local time keeps the expected names the same in every time
// zone.
std::chrono::system_clock::time_point LocalTime(int micros) {
  std::tm tm{};
  tm.tm_year = 2013 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 13;
  tm.tm_hour = 7;
  tm.tm_min = 38;
  tm.tm_sec = 20;
  // A negative value lets mktime find out itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

TEST(LogFileName, FromClockAndPid) {
  EXPECT_EQ(LogFileName(LocalTime(123456), 4711), "2013-11-13T07-38-20.123456_4711_Norv_Zederid.log");
  // With no microseconds the fraction and its dot are left out altogether.
  EXPECT_EQ(LogFileName(LocalTime(0), 4711), "2013-11-13T07-38-20_4711_Norv_Zederid.log");
}

bool Exists(const std::string& path) {
  // lstat looks at a link itself, so a link counts as existing whatever became of its target.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the access and modification times the given number of seconds into the past.
void SetAge(const std::string& path, long seconds) {
  const time_t when = std::time(nullptr) - seconds;
  struct utimbuf times { when, when };
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

class CleanOldLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<testsupport::RecordingHandler>("rec", DEBUG);
    engine_.AddHandler(handler_);
    // Drops the lines logged for adding the handler, so that tests can compare the complete list
    // of records.
    handler_->Clear();
  }
  // The name may include a subfolder, which must have been created before.
  std::string OldFile(const std::string& name, long age) {
    const std::string path = dir_.Write(name, "x");
    SetAge(path, age);
    return path;
  }
  testsupport::TempDir dir_;
  LogEngine engine_;
  std::shared_ptr<testsupport::RecordingHandler> handler_;
};

// The limit is one day. The two log files lie a minute to either side of it, which leaves room for
// the running time of the test. The others are ten days old and must survive for their name or
// place: one has no leading timestamp, one has an extra ending, and one lies in a subfolder.
TEST_F(CleanOldLogFilesTest, DeletesOnlyOldMatchingRegularFiles) {
  const long day = 86400;
  const std::string old = OldFile("2013-11-13T07-38-20.123456_4711_Norv_Zederid.log", day + 60);
  const std::string young = OldFile("2013-11-14T07-38-20_4712_Norv_Zederid.log", day - 60);
  const std::string foreign = OldFile("notes_Norv_Zederid.log", 10 * day);
  const std::string suffixed = OldFile("2013-11-13T07-38-20_1_Norv_Zederid.log.z", 10 * day);
  const std::string link = dir_.File("Norv_Zederid.txt");
  ASSERT_EQ(::symlink(old.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);
  const std::string nested = OldFile("sub/2013-11-13T07-38-20_1_Norv_Zederid.log", 10 * day);

  CleanOldLogFiles(dir_.path(), 1);

  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(young));
  EXPECT_TRUE(Exists(foreign));
  EXPECT_TRUE(Exists(suffixed));
  EXPECT_TRUE(Exists(nested));
  EXPECT_EQ(handler_->Texts(),
            std::vector<std::string>{"CleanOldLogFiles: Deleting old log-file: \"" + old + "\""});
}

TEST_F(CleanOldLogFilesTest, ALinkNamedLikeALogFileIsNotFollowedOrDeleted) {
  const std::string target = OldFile("keep.txt", 10 * 86400);
  const std::string link = dir_.File("2013-11-13T07-38-20_1_Norv_Zederid.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The target is ten days old and the limit is 0 days, so following the link would make it count
  // as old.
  CleanOldLogFiles(dir_.path(), 0);
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(target));
}

TEST_F(CleanOldLogFilesTest, AFailedDeletionIsLoggedAndTheRestGoOn) {
  const std::string a = OldFile("2013-11-10T00-00-00_1_Norv_Zederid.log", 5 * 86400);
  const std::string b = OldFile("2013-11-11T00-00-00_2_Norv_Zederid.log", 5 * 86400);
  int attempts = 0;
  // The third argument takes the place of the real deletion, which allows a failure for one chosen
  // file.
  CleanOldLogFiles(dir_.path(), 2, [&](const std::string& path) {
    ++attempts;
    if (path == a) throw std::runtime_error("device busy");
    std::filesystem::remove(path);
  });
  // Both files were tried, so the exception for the first did not end the run.
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_TRUE(handler_->Contains("CleanOldLogFiles: Failed to remove \"" + a + "\": device busy"));
  const auto records = handler_->Records();
  const bool warned = std::any_of(records.begin(), records.end(),
                                  [](const LogRecord& r) { return r.level == WARN; });
  EXPECT_TRUE(warned);
}

TEST_F(CleanOldLogFilesTest, MissingFolderOrAFileInsteadDoNothing) {
  CleanOldLogFiles(dir_.File("missing"), 0);
  const std::string file = OldFile("2013-11-10T00-00-00_1_Norv_Zederid.log", 5 * 86400);
  // This path matches the name pattern and is old enough, but it is given as the folder and must
  // not be deleted.
  CleanOldLogFiles(file, 0);
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(handler_->Records().empty());
}

}  // namespace
