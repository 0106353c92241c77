// Where the launcher takes the client's ini file from: the user's settings
// folder, else beside the launcher, but never a file another user put there.

#include "launchers/starter/LauncherSettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/OtherUserClient.h"
#include "support/TempDir.h"

namespace {

using launcher::LauncherSettings;

std::string Ini(const std::string& production, const std::string& installer) {
  return "[Launcher]\nproduction=" + production + "\n[Updater]\ninstaller=" + installer + "\n";
}

class LauncherSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The other user must reach the shared folder, as they reach /tmp.
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    std::filesystem::create_directories(shared_);
    ASSERT_EQ(0, ::chmod(shared_.c_str(), 01777));
    std::filesystem::create_directories(appData_);
    dir_.Write("tmp/Meet_tok42", "the launcher");
  }

  testsupport::TempDir dir_;
  const std::string shared_ = dir_.File("tmp");
  const std::string appData_ = dir_.File("config");
  const std::string beside_ = shared_ + "/Norv_Zederid.ini";
  const std::string launcher_ = shared_ + "/Meet_tok42";
};

// A launcher saved to /tmp: another user who puts Norv_Zederid.ini there
// first would choose the service it asks, the hosts and key it trusts and
// the installer it runs as this user.
TEST_F(LauncherSettingsTest, AFileAnotherUserPutBesideTheLauncherIsNotRead) {
  const std::string text = Ini("https://planted.example", "/tmp/planted-installer");
  const std::string path = beside_;
  const auto outcome = testsupport::RunAsOtherUser([&path, &text] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  });
  if (outcome == testsupport::OtherUserOutcome::kCannotChangeUid) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  ASSERT_EQ(testsupport::OtherUserOutcome::kDone, outcome) << "the other user could not put the file there";

  std::string warning;
  const LauncherSettings settings = LauncherSettings::Read(appData_, launcher_, warning);
  EXPECT_EQ("", settings.updater.installer);
  EXPECT_EQ(LauncherSettings().production, settings.production);
  EXPECT_EQ(beside_ + " is not read: users other than this one may change it", warning);
}

// The user's own files serve as before: the settings folder's first, else
// the one beside the launcher, in a shared folder too.
TEST_F(LauncherSettingsTest, TheUsersOwnFilesAreRead) {
  dir_.Write("tmp/Norv_Zederid.ini", Ini("https://beside.example", "/opt/beside"));
  std::string warning;
  LauncherSettings settings = LauncherSettings::Read(appData_, launcher_, warning);
  EXPECT_EQ("https://beside.example", settings.production);
  EXPECT_EQ("/opt/beside", settings.updater.installer);
  EXPECT_EQ("", warning);

  dir_.Write("config/Olvarin/Norv Zederid/Norv_Zederid.ini", Ini("https://own.example", "/opt/own"));
  settings = LauncherSettings::Read(appData_, launcher_, warning);
  EXPECT_EQ("https://own.example", settings.production);
  EXPECT_EQ("/opt/own", settings.updater.installer);
  EXPECT_EQ("", warning);
}

// A line the parser does not understand drops what follows it (here the
// installer): the launcher's WARN line names the file and the line.
TEST_F(LauncherSettingsTest, ALineNotUnderstoodIsNamed) {
  dir_.Write("config/Olvarin/Norv Zederid/Norv_Zederid.ini",
             "[Launcher]\nproduction=https://own.example\n; the installer\n[Updater]\ninstaller=/opt/own\n");
  std::string warning;
  const LauncherSettings settings = LauncherSettings::Read(appData_, launcher_, warning);
  EXPECT_EQ("https://own.example", settings.production);
  EXPECT_EQ("", settings.updater.installer);
  EXPECT_EQ(appData_ + "/Olvarin/Norv Zederid/Norv_Zederid.ini: line 3 is not understood; the settings from there "
                       "on are not read",
            warning);
}

TEST_F(LauncherSettingsTest, AFileTheClientRefusesIsNamed) {
  dir_.Write("config/Olvarin/Norv Zederid/Norv_Zederid.ini", "[Updater]\ninstaller=/a\ninstaller=/b\n");
  std::string warning;
  try {
    LauncherSettings::Read(appData_, launcher_, warning);
    FAIL() << "a duplicate key was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(appData_ + "/Olvarin/Norv Zederid/Norv_Zederid.ini: Invalid INI file - duplicate key 'installer' in section [updater]",
              std::string(e.what()));
  }
}

}  // namespace
