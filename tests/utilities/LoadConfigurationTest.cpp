#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace {

const char kSettingsSubfolder[] = "/Olvarin/Norv Zederid/";

// LoadConfiguration changes the current directory; each test gets its own
// back.
class LoadConfigurationTest : public testing::Test {
 protected:
  LoadConfigurationTest() : saved_(std::filesystem::current_path()) {
    appData_ = dir_.File("config");
    binDir_ = dir_.File("opt/norv");
    std::filesystem::create_directories(binDir_);
    modulePath_ = binDir_ + "/Norv_Zederid";
    dir_.Write("opt/norv/Norv_Zederid", "executable");
  }
  ~LoadConfigurationTest() override { std::filesystem::current_path(saved_); }

  void WriteInSettings(const std::string& text) {
    dir_.Write(std::string("config") + kSettingsSubfolder + "Norv_Zederid.ini", text);
  }
  void WriteBesideExecutable(const std::string& text) {
    dir_.Write("opt/norv/Norv_Zederid.ini", text);
  }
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
  WriteBesideExecutable("[where]\nfrom=beside\n");
  iniFile ini;
  std::string settingsFolder;
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, modulePath_, ini));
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
  EXPECT_EQ(appData_ + kSettingsSubfolder, settingsFolder);
  EXPECT_EQ(std::vector<std::string>{" No configuration file!"}, log.Texts(norv::log::INFO));
}

TEST_F(LoadConfigurationTest, ExecutablesFolderBecomesTheCurrentDirectory) {
  iniFile ini;
  std::string settingsFolder;
  LoadConfiguration(appData_, settingsFolder, modulePath_, ini);
  EXPECT_TRUE(std::filesystem::equivalent(binDir_, std::filesystem::current_path()));
}

TEST_F(LoadConfigurationTest, ExeSuffixIsLeftOutOfTheFileName) {
  WriteBesideExecutable("[where]\nfrom=beside\n");
  iniFile ini;
  std::string settingsFolder;
  ASSERT_TRUE(LoadConfiguration(appData_, settingsFolder, binDir_ + "/Norv_Zederid.EXE", ini));
  EXPECT_EQ("beside", Value(ini));
}

TEST_F(LoadConfigurationTest, DuplicateKeyReachesTheCaller) {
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
  const std::string base = current == "/" ? std::string() : current;
  EXPECT_EQ(base + "/run/Norv_Zederid", parts.fullPath);
  EXPECT_EQ(base + "/run", parts.folder);
  EXPECT_EQ("Norv_Zederid", parts.baseName);
}

}  // namespace
