/*
 * Checks how the updater decides which server it may talk to and how it reads its settings. Tables
 * of cases feed the functions that cut the base address out of a launch text, choose between that
 * address and the configured default, and clean a launch URL. Each table runs through one
 * parameterised test, and the name in a case becomes the suffix of its test. A last test writes
 * small ini files into a temporary directory and reads the settings back from them.
 */
#include "gui/UpdaterSettings.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
// GoogleTest needs suffixes that are unique within a suite and hold only letters, digits and
// underscores, so a new case has to be named that way.
std::string Name(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class ExtractBaseAddressTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExtractBaseAddressTest, IsSchemeAndAuthorityOfTheFirstLink) {
    EXPECT_EQ(ExtractBaseAddress(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, ExtractBaseAddressTest,
    ::testing::Values(TextCase{"WordsBeforeTheLink", "x y https://h:8443/norv/1?q", "https://h:8443"},
                      TextCase{"LinkAlone", "https://meet.example.com/a/b", "https://meet.example.com"},
                      TextCase{"NoPath", "https://meet.example.com", "https://meet.example.com"},
                      TextCase{"NoSchemeSeparator", "meet.example.com/a", ""},
                      TextCase{"EmptyScheme", "x ://h/a", ""}, TextCase{"Empty", "", ""},
                      TextCase{"QueryAfterTheHost", "https://h?x/y", "https://h"},
                      TextCase{"FragmentAfterThePort", "https://h:8443#x?y/z", "https://h:8443"},
                      TextCase{"QueryThenPath", "https://h?a=1/b", "https://h"}),
    Name);

// The flag tells apart two ways to the default address: a text without a link falls back silently,
// while a link that is turned down also logs a warning.
struct ChooseCase {
    const char* name;
    std::string launch;
    std::string expected;
    bool warns;
};
void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }

class ChooseBaseAddressTest : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseBaseAddressTest, TakesOnlyHttpsAddressesOfTheService) {
    testsupport::LogCapture log;
    UpdaterSettings settings;
    settings.defaultBase = "https://www.service.example";
    // The list holds the parent domain only, so meet.service.example passes as a host below it.
    settings.domains = {"service.example"};
    EXPECT_EQ(ChooseBaseAddress(GetParam().launch, settings), GetParam().expected);
    EXPECT_EQ(log.handler().Contains("is no https address of the service", norv::log::WARN), GetParam().warns);
}

// The refused hosts each contain service.example in a place that does not count: in the query, at
// the front of a longer host name, or as user information before the @, where the real host is
// evil.example.
INSTANTIATE_TEST_SUITE_P(
    Parameters, ChooseBaseAddressTest,
    ::testing::Values(ChooseCase{"ServiceHost", "https://meet.service.example:8443/m/1?t=x",
                                 "https://meet.service.example:8443", false},
                      ChooseCase{"NoLinkTakesTheDefault", "no link", "https://www.service.example", false},
                      ChooseCase{"QueryAfterTheHost", "https://meet.service.example?x=1", "https://meet.service.example",
                                 false},
                      ChooseCase{"FragmentAfterTheHost", "https://meet.service.example#evil.example/",
                                 "https://meet.service.example", false},
                      ChooseCase{"QueryNamingAnotherHost", "https://evil.example?service.example/",
                                 "https://www.service.example", true},
                      ChooseCase{"PlainHttp", "http://meet.service.example/m", "https://www.service.example", true},
                      ChooseCase{"OtherHost", "https://evil.example/m", "https://www.service.example", true},
                      ChooseCase{"LookAlikeHost", "https://service.example.evil.example/m",
                                 "https://www.service.example", true},
                      ChooseCase{"UserInformation", "https://service.example@evil.example/m",
                                 "https://www.service.example", true}),
    [](const auto& info) { return std::string(info.param.name); });

class ValidatedLaunchUrlTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValidatedLaunchUrlTest, KeepsWellFormedServiceUrlsAndEncodesTheRest) {
    EXPECT_EQ(ValidatedLaunchUrl(GetParam().input, {"service.example"}), GetParam().expected);
}

// An escape that is already there stays as it is, so %22 does not become %2522, while a raw quote
// or space is encoded. Non-ASCII text is encoded byte by byte: the two bytes c3 a9 become %C3%A9.
// A refused URL gives an empty string, and unlike the base address a URL with words before it is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Urls, ValidatedLaunchUrlTest,
    ::testing::Values(
        TextCase{"WellFormedUnchanged", "https://meet.service.example/j/1?a=b&c=%22d", "https://meet.service.example/j/1?a=b&c=%22d"},
        TextCase{"QuoteEncoded", "https://service.example/j?x=\" /qn /i evil", "https://service.example/j?x=%22%20/qn%20/i%20evil"},
        TextCase{"ControlAndNonAsciiEncoded", "https://service.example/\n\xc3\xa9", "https://service.example/%0A%C3%A9"},
        TextCase{"HttpRefused", "http://service.example/j", ""},
        TextCase{"OtherHostRefused", "https://evil.example/j", ""},
        TextCase{"NoUrlRefused", "x y https://service.example/j", ""}),
    Name);

TEST(UpdaterSettingsTest, IniNamesTheServiceDomainsAndTheUpdatersPartsElseTheDefaultHostIsTheList) {
    testsupport::TempDir dir;
    const std::string key = dir.Write("release.pem", "PEM TEXT");
    // Each call loads a fresh iniFile, so no key of the first text can show up in the second
    // result.
    auto read = [&](const std::string& text) {
        iniFile ini;
        ini.SetPath(dir.Write("n.ini", text));
        ini.Load();
        return UpdaterSettings::FromIni(ini);
    };
    // The blanks around the equals sign and after the comma must not end up in the domains. For
    // the release key the ini names a file, and the setting holds that file's content.
    const UpdaterSettings configured = read(
        "[Security]\nweb_ui_domains = a.example, b.example\nCAfile=/ca.pem\nrelease_key_file=" + key +
        "\n[Updater]\ndefault_base_url=https://www.a.example\ninstaller=/usr/bin/inst\n");
    EXPECT_EQ(configured.domains, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(configured.defaultBase, "https://www.a.example");
    EXPECT_EQ(configured.caFile, "/ca.pem");
    EXPECT_EQ(configured.releaseKey, "PEM TEXT");
    EXPECT_EQ(configured.installer, "/usr/bin/inst");

    const UpdaterSettings plain = read("[Updater]\ndefault_base_url=https://www.c.example:444\n");
    EXPECT_EQ(plain.domains, std::vector<std::string>{"www.c.example"});
    EXPECT_TRUE(plain.installer.empty());
}

}  // namespace
