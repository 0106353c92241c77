// The Outlook add-in offer against registry stores from fixtures: which
// Outlook counts and where the add-in may be registered, the user's "Flags"
// choice, and the download address setting.

#include "gui/OutlookAddin.h"

#include <gtest/gtest.h>

#include <variant>

#include "gui/OutlookRegistryFixture.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace {

using namespace plat::registry;

// One row of the detection table. machine and user name fixture files, and "" leaves that root
// empty. supported and installed are the two answers IsOutlookInstalled has to write.
struct DetectCase {
    const char* name;
    const char* machine;
    const char* user;
    bool supported;
    bool installed;
};
// Lets a failing row print as its name instead of as raw bytes.
void PrintTo(const DetectCase& row, std::ostream* out) { *out << row.name; }

const DetectCase kDetect[] = {
    {"Nothing", "", "", false, false},
    {"Outlook11", "outlook-11-machine.reg", "", false, false},
    {"Outlook11WithAddIn", "outlook-11-machine.reg", "addin-short-user.reg", false, true},
    {"Outlook12", "outlook-12-machine.reg", "", true, false},
    {"Outlook12ForTheUser", "", "outlook-12-user.reg", true, false},
    {"Outlook12Of32BitPrograms", "outlook-12-wow-machine.reg", "", true, false},
    {"AddInForTheMachine", "outlook-12-addin-machine.reg", "", true, true},
    {"AddInShortNameForTheMachine", "outlook-12-shortaddin-machine.reg", "", true, true},
    {"AddInShortNameForTheUser", "outlook-12-machine.reg", "addin-short-user.reg", true, true},
    {"AddInWithoutOutlook", "", "addin-short-user.reg", false, false},
    {"NoPathValue", "outlook-12-nopath-machine.reg", "", false, false},
};

class OutlookDetectTest : public ::testing::TestWithParam<DetectCase> {
protected:
    // The test framework builds a new fixture object for each row, so each row starts with its own
    // folder and stores and sees nothing an earlier row placed.
    outlooktest::OutlookRegistry registry{NORV_REGISTRY_FIXTURES};
};

TEST_P(OutlookDetectTest, FindsOutlooksVersionAndTheAddIn) {
    const DetectCase& row = GetParam();
    registry.Machine(row.machine);
    registry.User(row.user);
    // Both start as the opposite of the expected answer, so a call that leaves one of them
    // unwritten fails the row.
    bool supported = !row.supported;
    bool installed = !row.installed;
    sswtl::IsOutlookInstalled(supported, installed);
    EXPECT_EQ(supported, row.supported);
    EXPECT_EQ(installed, row.installed);
    // The offer needs a supported Outlook that has no add-in yet: Outlook12 gives true && !false,
    // so it is wanted, while AddInForTheMachine gives true && !true, so it is not. Outlook11 fails
    // on the first half already.
    EXPECT_EQ(sswtl::OutlookWantsAddIn(), row.supported && !row.installed);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutlookDetectTest, ::testing::ValuesIn(kDetect),
                         [](const ::testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST(OutlookDetectFileTest, AProgramWithoutVersionBlockIsNoOutlook) {
    outlooktest::OutlookRegistry registry{NORV_REGISTRY_FIXTURES};
    registry.Machine("outlook-12-machine.reg");
    // Replaces the program file the registry's constructor wrote, while the store still points to
    // it. The stream is a temporary, so the text is flushed and closed at the end of this
    // statement, before detection reads the file.
    std::ofstream(registry.root() + "/programs/12/OUTLOOK.EXE", std::ios::trunc) << "MZ no version here";
    // Starting from true shows that both answers are really written as false, not just left alone.
    bool supported = true;
    bool installed = true;
    sswtl::IsOutlookInstalled(supported, installed);
    EXPECT_FALSE(supported);
    EXPECT_FALSE(installed);
}

// ---- the user's choice

using outlooktest::OutlookRegistry;

// One row of the flag table: the store's text before, the choice to save, and the whole DWORD
// expected afterwards, so that a change to a neighbouring bit shows up too.
struct FlagCase {
    const char* name;
    const char* user;        // the settings before
    bool asksBefore;         // ShouldPromptOutlookAddin before
    bool promptWanted;
    std::uint32_t after;
};
void PrintTo(const FlagCase& row, std::ostream* out) { *out << row.name; }

// 5 is binary 101, so the bit worth 2 is clear and the prompt is still asked. 7 is binary 111, the
// same value with that bit set, which means not again.
const char kFlags5[] = "[64\\Software\\Olvarin\\NorvZederid\\Settings]\n\"Flags\"=dword:00000005\n";
const char kFlags7[] = "[64\\Software\\Olvarin\\NorvZederid\\Settings]\n\"Flags\"=dword:00000007\n";
// The value has the right name but is stored as text. It has to be read as zero and not as 7, so
// refusing the prompt gives 0 | 2 = 2.
const char kFlagsText[] = "[64\\Software\\Olvarin\\NorvZederid\\Settings]\n\"Flags\"=sz:\"7\"\n";
const char kOtherValue[] = "[64\\Software\\Olvarin\\NorvZederid\\Settings]\n\"Other\"=dword:00000001\n";

// Refusing sets the bit worth 2 and wanting clears it: 5 | 2 = 7, and 7 without 2 is 5. Rows that
// repeat the present choice must leave the number unchanged, and a missing key counts as 0.
const FlagCase kFlagCases[] = {
    {"Flags5NotAgain", kFlags5, true, false, 0x7},
    {"Flags5Again", kFlags5, true, true, 0x5},
    {"Flags7Again", kFlags7, false, true, 0x5},
    {"Flags7NotAgain", kFlags7, false, false, 0x7},
    {"NoKeyNotAgain", "", true, false, 0x2},
    {"NoKeyAgain", "", true, true, 0x0},
    {"FlagsAsTextCountsAsZero", kFlagsText, true, false, 0x2},
    {"OtherValuesOnly", kOtherValue, true, false, 0x2},
};

class OutlookFlagTest : public ::testing::TestWithParam<FlagCase> {
protected:
    // The mark that a prompt was shown lasts for the whole process, so it is cleared before and
    // after each test. Otherwise the result would depend on the order in which the tests run.
    void SetUp() override { sswtl::outlooktest::ResetPromptShown(); }
    void TearDown() override { sswtl::outlooktest::ResetPromptShown(); }
    outlooktest::OutlookRegistry registry{NORV_REGISTRY_FIXTURES};
};

TEST_P(OutlookFlagTest, StoresTheChoiceInBit2AndKeepsTheOthers) {
    const FlagCase& row = GetParam();
    // This is the file that User() fills. It is written directly here because the rows carry the
    // store's text itself and not the name of a fixture file.
    const std::string settings = registry.root() + "/config/norv-zederid/registry/HKEY_CURRENT_USER.reg";
    std::ofstream(settings, std::ios::trunc) << row.user;
    EXPECT_EQ(sswtl::ShouldPromptOutlookAddin(), row.asksBefore);
    EXPECT_TRUE(sswtl::SetOutlookAddinPromptFlag(row.promptWanted));
    // Flags() gives nothing for a missing key or a value that is no DWORD, so this also proves
    // that the key was created in the NoKey rows and that the text value was replaced by a number.
    EXPECT_EQ(OutlookRegistry::Flags(), std::optional<std::uint32_t>(row.after));
    EXPECT_EQ(sswtl::ShouldPromptOutlookAddin(), row.promptWanted);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutlookFlagTest, ::testing::ValuesIn(kFlagCases),
                         [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

TEST_F(OutlookFlagTest, APromptShownOnceIsNeverShownAgainInTheProcess) {
    registry.User("settings-flags-5-user.reg");
    EXPECT_TRUE(sswtl::ShouldPromptOutlookAddin());
    sswtl::MarkOutlookAddinPromptShown();
    EXPECT_FALSE(sswtl::ShouldPromptOutlookAddin());
    // Storing the wish to be asked succeeds, but the mark for this process outweighs it, so the
    // next question is still answered with false.
    EXPECT_TRUE(sswtl::SetOutlookAddinPromptFlag(true));
    EXPECT_FALSE(sswtl::ShouldPromptOutlookAddin());
}

TEST_F(OutlookFlagTest, AnUnwritableStoreIsReportedAndTheNextRunAsksAgain) {
    // The user's store folder is a file: nothing can be written there.
    const std::string folder = registry.root() + "/config/norv-zederid/registry";
    // A plain file takes the folder's name, so opening anything below it fails whatever rights the
    // user running the test has.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    EXPECT_FALSE(sswtl::SetOutlookAddinPromptFlag(false));
    EXPECT_TRUE(sswtl::ShouldPromptOutlookAddin());
}

// ---- the download address

TEST(OutlookDownloadTest, OnlyAnHttpsSettingReplacesTheServicesDownload) {
    const std::string fallback = "https://www.norvzederid.com/downloads/NORVOutlookPlugin.exe";
    const struct {
        const char* value;  // nullptr: no setting
        std::string url;
    } cases[] = {
        {nullptr, fallback},
        {"https://downloads.example/addin.exe", "https://downloads.example/addin.exe"},
        {"http://downloads.example/addin.exe", fallback},
        {"file:///tmp/addin.exe", fallback},
        {"https://downloads.example/a b.exe", fallback},
    };
    // Each pass has its own log, folder and settings object, so a warning from one address can't
    // satisfy the check of the next.
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        testsupport::TempDir dir;
        iniFile ini;
        // Without a value the file is written empty. It still loads, which separates a missing
        // setting from a missing file.
        ini.SetPath(dir.Write("Norv_Zederid.ini", c.value ? std::string("[Norv_Settings]\noutlook_addin_url=") +
                                                                 c.value + "\n"
                                                           : std::string()));
        ASSERT_TRUE(ini.Load());
        EXPECT_EQ(sswtl::OutlookAddinDownloadUrl(ini), c.url) << (c.value ? c.value : "none");
        // A warning is due just when a setting was present and turned down. The row without a
        // value also ends at the fallback, but silently.
        EXPECT_EQ(log.handler().Contains("outlook_addin_url is not an https address", norv::log::WARN),
                  c.value && c.url == fallback);
    }
}

}  // namespace
