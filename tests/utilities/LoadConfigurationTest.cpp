/*
 * Checks where LoadConfiguration finds its ini file and how SplitModulePath cuts a path. The
 * fixture lays out a settings tree under config and a program folder under opt/norv in a temporary
 * directory; a test writes an ini file into one or both, calls LoadConfiguration and reads back
 * one value that names the file it came from. Two tests create files as another user and skip
 * themselves where the process lacks the right to do so. SplitModulePath is checked on strings
 * alone, relative ones being resolved against the current directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/LogCapture.h"
#include "support/OtherUserClient.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace {

// Starts and ends with a slash, so it can be joined directly to the settings root in front and the
// file name behind.
const char kSettingsSubfolder[] = "/Olvarin/Norv Zederid/";

// LoadConfiguration changes the current directory; each test gets its own
// back.
class LoadConfigurationTest : public testing::Test {
 protected:
  // The current directory is saved in the initialiser list, before a test can change it. Only the
  // program folder is set up here; no ini file exists until a test writes one.
  LoadConfigurationTest() : saved_(std::filesystem::current_path()) {
    appData_ = dir_.File("config");
    binDir_ = dir_.File("opt/norv");
    std::filesystem::create_directories(binDir_);
    modulePath_ = binDir_ + "/Norv_Zederid";
    dir_.Write("opt/norv/Norv_Zederid", "executable");
  }
  // This body runs before the members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes away.
  ~LoadConfigurationTest() override { std::filesystem::current_path(saved_); }

  void WriteInSettings(const std::string& text) {
    dir_.Write(std::string("config") + kSettingsSubfolder + "Norv_Zederid.ini", text);
  }
  void WriteBesideExecutable(const std::string& text) {
    dir_.Write("opt/norv/Norv_Zederid.ini", text);
  }
  // Asks for "Where" and "From" although the files spell both in lower case, so each successful
  // read also relies on lookup ignoring case. "<absent>" keeps a missing key apart from a key with
  // an empty value.
  std::string Value(const iniFile& ini) {
    CString out;
    return ini.GetValue("Where", "From", out) ? out.str() : "<absent>";
  }

  std::filesystem::path saved_;
  testsupport::TempDir dir_;
  std::string appData_;
  std::string binDir_;
  std::string modulePath_;
};

TEST_F(LoadConfigurationTest, SettingsFolderWinsOverTheExecutablesFolder) {
  WriteInSettings("[where]\nfrom=settings\n");
  // Both files are valid and differ only in the value, so the value read shows which one was
  // chosen.
  WriteBesideExecutable("[where]\nfrom=beside\n");
  iniFile ini;
  std::string settingsFolder;
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, modulePath_, ini));
  // settingsFolder is an output: it starts empty and comes back as the root plus the fixed
  // subfolder, with the trailing slash that the next line relies on.
  EXPECT_EQ(appData_ + kSettingsSubfolder, settingsFolder);
  EXPECT_EQ(settingsFolder + "Norv_Zederid.ini", ini.GetPath());
  EXPECT_EQ("settings", Value(ini));
}

TEST_F(LoadConfigurationTest, ExecutablesFolderServesWhenTheSettingsFolderHasNone) {
  WriteBesideExecutable("[where]\nfrom=beside\n");
  iniFile ini;
  std::string settingsFolder;
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, modulePath_, ini));
  EXPECT_EQ(binDir_ + "/Norv_Zederid.ini", ini.GetPath());
  EXPECT_EQ("beside", Value(ini));
}

TEST_F(LoadConfigurationTest, NoFileAnywhereIsLoggedAndFalse) {
  testsupport::LogCapture log;
  iniFile ini;
  std::string settingsFolder;
  EXPECT_FALSE(LoadConfiguration(appData_, settingsFolder, modulePath_, ini));
  // The settings folder is reported even when loading fails, so a caller can use it without a
  // configuration file.
  EXPECT_EQ(appData_ + kSettingsSubfolder, settingsFolder);
  // Comparing the whole list demands exactly one INFO record. The leading space belongs to the
  // text.
  EXPECT_EQ(std::vector<std::string>{" No configuration file!"}, log.Texts(norv::log::INFO));
}

// A program run from a shared folder (/tmp) finds there whatever another
// user put beside it: that user's settings would name the installer it runs
// and the hosts and keys it trusts. Its own file there still serves.
TEST_F(LoadConfigurationTest, AFileAnotherUserPutBesideTheExecutableIsNotUsed) {
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));  // the other user may reach the shared folder
  const std::string shared = dir_.File("shared");
  std::filesystem::create_directories(shared);
  // Mode 01777 is that of /tmp: everyone may create files here, but the sticky bit lets only a
  // file's owner, the folder's owner or root remove or rename them.
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string program = shared + "/Norv_Zederid";
  dir_.Write("shared/Norv_Zederid", "executable");
  const std::string planted = shared + "/Norv_Zederid.ini";
  const auto outcome = testsupport::RunAsOtherUser([&planted] {
    const char text[] = "[where]\nfrom=planted\n";
    // O_EXCL makes the call fail if the file already exists, so success proves that the other user
    // created it and owns it.
    const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // sizeof counts the terminating zero of the literal, hence the - 1; a short write counts as a
    // failure too.
    const bool written = fd >= 0 && ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    if (fd >= 0) ::close(fd);
    return written;
  });
  if (outcome == testsupport::OtherUserOutcome::kCannotChangeUid) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  ASSERT_EQ(testsupport::OtherUserOutcome::kDone, outcome) << "the other user could not put the file there";

  testsupport::LogCapture log;
  iniFile ini;
  std::string settingsFolder;
  EXPECT_FALSE(LoadConfiguration(appData_, settingsFolder, program, ini));
  // A refused file must leave nothing behind in the object, not merely make the call return false.
  EXPECT_EQ("<absent>", Value(ini));
  const std::string refused = "The configuration file " + planted + " is not used: users other than this one may change it";
  EXPECT_EQ(std::vector<std::string>{refused}, log.Texts(norv::log::WARN));
  // Kept for start-up, which has no log yet to show it in.
  EXPECT_EQ(refused, ini.RefusedFileText());

  // The same name, put there by this user, is read.
  std::filesystem::remove(planted);
  // The planted file is removed first because writing into an existing file would leave its owner
  // unchanged. The folder is still open to everyone, so what changes the result is who owns the
  // file.
  dir_.Write("shared/Norv_Zederid.ini", "[where]\nfrom=own\n");
  iniFile own;
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, program, own));
  EXPECT_EQ("own", Value(own));
  EXPECT_EQ("", own.RefusedFileText());
}

// A program another user installed in a folder of their own (not root) is
// theirs to change anyway: its settings beside it serve as before.
TEST_F(LoadConfigurationTest, TheProgramsOwnersFileBesideItIsUsed) {
  // The temporary directory must let other users pass through, or the owner could not reach the
  // folder inside it.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const std::string folder = dir_.File("installed");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/Norv_Zederid";
  dir_.Write("installed/Norv_Zederid", "executable");
  const uid_t owner = testsupport::OtherUserClient::kNobody;
  // Folder and program both go to the same user, so the ini file written below has the same owner
  // as the program it sits beside. Giving files away normally needs root.
  if (::chown(folder.c_str(), owner, owner) != 0 || ::chown(program.c_str(), owner, owner) != 0) {
    GTEST_SKIP() << "this test cannot give files away (it needs root, as CI has)";
  }
  const std::string ini = folder + "/Norv_Zederid.ini";
  // Passing owner makes the file belong to the uid that was given the folder and the program.
  const auto outcome = testsupport::RunAsOtherUser([&ini] {
    const char text[] = "[where]\nfrom=installed\n";
    const int fd = ::open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    if (fd >= 0) ::close(fd);
    return written;
  }, owner);
  ASSERT_EQ(testsupport::OtherUserOutcome::kDone, outcome);

  testsupport::LogCapture log;
  iniFile loaded;
  std::string settingsFolder;
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, program, loaded));
  EXPECT_EQ("installed", Value(loaded));
  // The file is accepted without a warning, although its owner is not the user running the test.
  EXPECT_TRUE(log.Texts(norv::log::WARN).empty());
}

TEST_F(LoadConfigurationTest, ExecutablesFolderBecomesTheCurrentDirectory) {
  iniFile ini;
  std::string settingsFolder;
  // No ini file exists here, so the result is ignored: the directory has to change even when
  // nothing is loaded.
  LoadConfiguration(appData_, settingsFolder, modulePath_, ini);
  // equivalent compares the directories themselves and not their spelling, so a symbolic link in
  // the temporary path does no harm.
  EXPECT_TRUE(std::filesystem::equivalent(binDir_, std::filesystem::current_path()));
}

TEST_F(LoadConfigurationTest, ExeSuffixIsLeftOutOfTheFileName) {
  WriteBesideExecutable("[where]\nfrom=beside\n");
  iniFile ini;
  std::string settingsFolder;
  // No file of this name exists; only the string matters. The upper-case suffix is cut, leaving
  // Norv_Zederid, to which .ini is added.
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, binDir_ + "/Norv_Zederid.EXE", ini));
  EXPECT_EQ("beside", Value(ini));
}

TEST_F(LoadConfigurationTest, DuplicateKeyReachesTheCaller) {
  // from and FROM are the same key because case is ignored, and the second is an error instead of
  // replacing the first. LoadConfiguration lets the exception through.
  WriteInSettings("[where]\nfrom=1\nFROM=2\n");
  iniFile ini;
  std::string settingsFolder;
  EXPECT_THROW(LoadConfiguration(appData_, settingsFolder, modulePath_, ini),
               std::invalid_argument);
}

TEST(SplitModulePath, NormalisesAndCuts) {
  struct Row {
    const char* path;
    const char* fullPath;
    const char* folder;
    const char* baseName;
  };
  // In /a/b/c/../../d/X.EXE the two ".." remove c and then b, which leaves /a/d. A ".." at the
  // root is dropped, and the folder of /x is empty, not "/". One .exe is cut in either case:
  // b.exe.exe gives b.exe, .exe alone stays because nothing would be left, and .exes is no match.
  const Row rows[] = {
      {"/opt/norv/Norv_Zederid", "/opt/norv/Norv_Zederid", "/opt/norv", "Norv_Zederid"},
      {"/opt/./norv/../bin/Norv_Zederid.exe", "/opt/bin/Norv_Zederid.exe", "/opt/bin",
       "Norv_Zederid"},
      {"/a/b/c/../../d/X.EXE", "/a/d/X.EXE", "/a/d", "X"},
      {"/a/./././b", "/a/b", "/a", "b"},
      {"/../x", "/x", "", "x"},
      {"/a/.exe", "/a/.exe", "/a", ".exe"},
      {"/a/b.exe.exe", "/a/b.exe.exe", "/a", "b.exe"},
      {"/a/tool.exes", "/a/tool.exes", "/a", "tool.exes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ModulePathParts parts;
    SplitModulePath(row.path, parts);
    EXPECT_EQ(row.fullPath, parts.fullPath);
    EXPECT_EQ(row.folder, parts.folder);
    EXPECT_EQ(row.baseName, parts.baseName);
  }
}

TEST(SplitModulePath, RelativePathsStartAtTheCurrentDirectory) {
  const std::string current = std::filesystem::current_path().string();
  ModulePathParts parts;
  SplitModulePath("bin/../run/Norv_Zederid", parts);
  // In the root directory current is "/", and adding "/run" to it would give "//run"; an empty
  // base avoids that.
  const std::string base = current == "/" ? std::string() : current;
  EXPECT_EQ(base + "/run/Norv_Zederid", parts.fullPath);
  EXPECT_EQ(base + "/run", parts.folder);
  EXPECT_EQ("Norv_Zederid", parts.baseName);
}

}  // namespace
