// The launch context: parameters, launch-URL parsing, the web UI's address
// and the meeting command-line parsers.

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "app/EnvironmentFunctions.h"
#include "app/ProcessSettings.h"
#include "controller/FlashContext.h"
#include "log/LogLevel.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"
#include "video/SsVideo.h"

namespace {

// Each context in this file is compared as complete XML text, so element order, escaping and stray
// whitespace all count. The tables below drive the parameterised tests: a row holds the input and
// the exact result, and its name becomes the test's name. The launch context comes first, then the
// address built from it, then the free functions for language, command lines and thread names.
const char kRootOpen[] = "<sessionParams>";
const char kRootClose[] = "</sessionParams>";

// Wraps child elements in the root, so Doc("<a>1</a>") is
// "<sessionParams><a>1</a></sessionParams>".
std::string Doc(const std::string& children) { return kRootOpen + children + kRootClose; }

// The plugin port and the flash path are set through free functions, not on a FlashContext, so
// they outlive a single test. The fixture puts them into a known state around each one.
class FlashContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected documents spell out <pluginPort>4949</pluginPort>, so this number and the
        // tables must change together.
        SetPluginPort(4949);
        process_settings::SetFlashPath("");
    }
    // gtest runs this even after a failed ASSERT, so an override set in a test body does not leak
    // into the next test.
    void TearDown() override { process_settings::SetFlashPath(""); }
    testsupport::LogCapture log_;
};

TEST_F(FlashContextTest, LaunchUrlGivesParametersInOrder) {
    FlashContext context;
    // One URL covers the whole mapping: the host becomes domain, the path segments after norv
    // become the two ids, and the query pairs follow in their own order. The sip: prefix is
    // dropped from lyncUser, and window also sets the flag checked below.
    ASSERT_TRUE(context.ParseLaunchUrl("https://H/norv/123/456?lyncUser=sip:alice&window=1"));
    EXPECT_EQ(context.GetXml(), Doc("<domain>H</domain><launchAction>desktopapp</launchAction>"
                                    "<pluginPort>4949</pluginPort><invitationId>123</invitationId>"
                                    "<conferenceId>456</conferenceId><lyncUser>alice</lyncUser><window>1</window>"));
    EXPECT_TRUE(context.HasWindowParams());
}

struct UrlCase {
    const char* name;
    const char* url;
    bool parses;
    // Compared only when parses is true; a failed parse must leave the context's text empty.
    const char* xml;  // without the root
    // True only for the row with coordinates; window, the other name shown to set the flag, is
    // covered by the test above.
    bool windowParams;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase.
// Without it a failing row would be printed as the raw bytes of its pointers.
void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }

// The fixed elements domain, launchAction and pluginPort come before anything from the query. A
// name that is not valid XML, such as 1x or the decoded "a b", is skipped and parsing goes on to
// ok=3, whereas a name without "=" ends the query.
const UrlCase kUrlCases[] = {
    {"TwoSegmentsGiveNoIds", "https://H/norv/123",
     true, "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort>", false},
    {"NameWithoutValueEndsQuery", "https://H/a?a=1&b",
     true, "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort><a>1</a>", false},
    {"NoEqualsAddsNothing", "https://H/a?flag",
     true, "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort>", false},
    {"CoordinatesSetTheFlag", "https://H/a?coordinates=1,2",
     true,
     "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort>"
     "<coordinates>1,2</coordinates>",
     true},
    {"SipPrefixAnyCase", "https://H/a?lyncUser=SIP:bob",
     true,
     "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort><lyncUser>bob</lyncUser>",
     false},
    {"NonXmlNameSkipped", "https://H/a?1x=1&a%20b=2&ok=3",
     true, "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort><ok>3</ok>", false},
    {"ValueWithMarkupStaysText", "https://H/a?x=<b>",
     true,
     "<domain>H</domain><launchAction>desktopapp</launchAction><pluginPort>4949</pluginPort><x>&lt;b&gt;</x>", false},
    {"NoSchemeFails", "H/norv/1/2", false, "", false},
    {"EmptyHostFails", "https:///norv/1/2", false, "", false},
};

// Uses WithParamInterface because FlashContextTest already derives from Test; TestWithParam would
// bring in a second Test base.
class LaunchUrlTest : public FlashContextTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(LaunchUrlTest, Parses) {
    const UrlCase& row = GetParam();
    FlashContext context;
    EXPECT_EQ(context.ParseLaunchUrl(row.url), row.parses);
    // On failure the text is empty, without even a root element, so a rejected URL leaves no
    // partial context behind.
    EXPECT_EQ(context.GetXml(), row.parses ? Doc(row.xml) : std::string());
    EXPECT_EQ(context.HasWindowParams(), row.windowParams);
}

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchUrlTest, ::testing::ValuesIn(kUrlCases),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

TEST_F(FlashContextTest, NonXmlNameIsLoggedAsWarning) {
    FlashContext context;
    context.SetSessionParam("a b", "1");
    // The refused name must not leave an empty root behind either.
    EXPECT_TRUE(context.IsEmpty());
    EXPECT_TRUE(log_.Contains("not an XML name", norv::log::WARN)) << log_.Dump();
}

TEST_F(FlashContextTest, SettingTwiceKeepsOneElement) {
    FlashContext context;
    context.SetSessionParam("a", "1");
    context.SetSessionParam("b", "2");
    context.SetSessionParam("a", "3");
    // The second value for a replaces the text in place: a stays ahead of b instead of moving to
    // the end.
    EXPECT_EQ(context.GetXml(), Doc("<a>3</a><b>2</b>"));
}

TEST_F(FlashContextTest, UnparsableContextIsRefusedAndNeverChanged) {
    FlashContext context;
    // The a element is never closed, so the text is not well-formed and the context keeps its
    // empty state.
    EXPECT_FALSE(context.SetContext("<sessionParams><a>1</sessionParams>"));
    EXPECT_TRUE(context.IsEmpty());
    EXPECT_TRUE(log_.Contains("failed", norv::log::ERROR));

    // A text that came in another way (a copied launch context) stays as it is.
    FlashContext copied(sswtl::LaunchContext{"<broken", true});
    // None of these four calls can edit a text that does not parse, so each must leave it byte for
    // byte as it was. The window flag passed in with the text must survive as well.
    copied.SetSessionParam("a", "1");
    copied.RemoveSessionParam("a");
    copied.RenameSessionParam("a", "b");
    copied.ClearSession();
    EXPECT_EQ(copied.GetXml(), "<broken");
    EXPECT_TRUE(copied.HasWindowParams());
}

TEST_F(FlashContextTest, ClearSessionDropsTokenAndRenamesAttendee) {
    FlashContext context;
    ASSERT_TRUE(context.SetContext(Doc("<a>1</a><sessionToken>secret</sessionToken><attendeeName>Ann</attendeeName>")));
    context.ClearSession();
    // The token is gone and Ann is kept under loginName, while the unrelated a is untouched.
    EXPECT_EQ(context.GetXml(), Doc("<a>1</a><loginName>Ann</loginName>"));

    // With neither a token nor an attendee name there is nothing to drop or rename, but the
    // indentation between elements still disappears from the resulting text.
    FlashContext plain;
    ASSERT_TRUE(plain.SetContext("<sessionParams>\n  <a>1</a>\n</sessionParams>"));
    plain.ClearSession();
    EXPECT_EQ(plain.GetXml(), Doc("<a>1</a>"));
}

// Three ways for a secret to reach the log: a parsed context, a single parameter named token, and
// a text that does not parse. The values share the prefix "secret", so one search at the end
// covers them all.
TEST_F(FlashContextTest, LoggedContextHidesTheSessionToken) {
    FlashContext context;
    ASSERT_TRUE(context.SetContext(Doc("<sessionToken>secret-1</sessionToken>")));
    context.SetSessionParam("token", "secret-2");
    // The hiding cannot rely on a parsed document here, because the trailing "<broken" makes the
    // text malformed.
    context.SetContext("<sessionToken>secret-3</sessionToken><broken");
    EXPECT_TRUE(log_.Contains("setContext"));
    EXPECT_TRUE(log_.Contains("writeContext"));
    EXPECT_FALSE(log_.Contains("secret")) << log_.Dump();
}

TEST_F(FlashContextTest, CampaignValues) {
    FlashContext context;
    // Values other than "1" and "2" add nothing, so the context is still empty after both calls.
    context.ApplyCampaign("0");
    context.ApplyCampaign("3");
    EXPECT_TRUE(context.IsEmpty());
    context.ApplyCampaign("1");
    EXPECT_EQ(context.GetXml(), Doc("<utm_campaign>Download_website</utm_campaign>"));
    // Applying "2" after "1" replaces the element's value; a second utm_campaign element would
    // fail the comparison.
    context.ApplyCampaign("2");
    EXPECT_EQ(context.GetXml(), Doc("<utm_campaign>Download_dotcom</utm_campaign>"));
}

// ---- the web UI's address

struct BuildCase {
    const char* name;
    const char* context;     // full text
    const char* flashPath;   // override
    // Null leaves out the whole [Security] section, which is a different case from a list that
    // lacks the domain.
    const char* iniDomains;  // null: no such key
    const char* expected;    // for the path "/p"
    // Whether a refused domain is logged. A context without a domain also gets the default host,
    // but silently.
    bool warns;
};
void PrintTo(const BuildCase& row, std::ostream* out) { *out << row.name; }

// A refused domain changes only the host of the address; its value still travels in the query,
// percent-encoded. A port is ignored when matching the list but kept in the host. In
// ValuesAreEncodedOnce, an existing %20 stays %20, while the % of the invalid %zz becomes %25.
// Without a launchAction the other parameters are dropped and only launchAction=desktopapp is
// sent.
const BuildCase kBuildCases[] = {
    {"DefaultDomainAllowedWithoutKey",
     "<sessionParams><domain>www.norvzederid.com</domain><launchAction>desktopapp</launchAction></sessionParams>",
     "", nullptr, "https://www.norvzederid.com/p?domain=www.norvzederid.com&launchAction=desktopapp", false},
    {"ForeignDomainWithoutKeyGivesDefault",
     "<sessionParams><domain>evil.example</domain><launchAction>desktopapp</launchAction></sessionParams>", "",
     nullptr, "https://www.norvzederid.com/p?domain=evil.example&launchAction=desktopapp", true},
    {"ListedDomainAndSubdomain",
     "<sessionParams><domain>eu.meet.example.com</domain><launchAction>x</launchAction></sessionParams>", "",
     "other.net, meet.example.com", "https://eu.meet.example.com/p?domain=eu.meet.example.com&launchAction=x", false},
    {"ListedDomainWithPort",
     "<sessionParams><domain>meet.example.com:8443</domain><launchAction>x</launchAction></sessionParams>", "",
     "meet.example.com", "https://meet.example.com:8443/p?domain=meet.example.com%3A8443&launchAction=x", false},
    {"UnlistedDomainWithKeyGivesDefault",
     "<sessionParams><domain>www.norvzederid.com.evil</domain><launchAction>x</launchAction></sessionParams>", "",
     "meet.example.com", "https://www.norvzederid.com/p?domain=www.norvzederid.com.evil&launchAction=x", true},
    {"HostWithPathTricksGivesDefault",
     "<sessionParams><domain>evil.example/x@meet.example.com</domain><launchAction>x</launchAction></sessionParams>",
     "", "meet.example.com",
     "https://www.norvzederid.com/p?domain=evil.example%2Fx%40meet.example.com&launchAction=x", true},
    {"NoDomainGivesDefault", "<sessionParams><launchAction>x</launchAction></sessionParams>", "", nullptr,
     "https://www.norvzederid.com/p?launchAction=x", false},
    {"NoLaunchActionGivesOnlyDesktopApp", "<sessionParams><domain>www.norvzederid.com</domain><a>1</a></sessionParams>",
     "", nullptr, "https://www.norvzederid.com/p?launchAction=desktopapp", false},
    {"EmptyContext", "", "", nullptr, "https://www.norvzederid.com/p?launchAction=desktopapp", false},
    {"FlashPathOverridesAnyDomain",
     "<sessionParams><domain>evil.example</domain><launchAction>desktopapp</launchAction></sessionParams>",
     "file:///opt/norv/ui.html", nullptr, "file:///opt/norv/ui.html?domain=evil.example&launchAction=desktopapp",
     false},
    {"ValuesAreEncodedOnce",
     "<sessionParams><launchAction>desktopapp</launchAction><q>a&amp;b=c d%20e%zz</q></sessionParams>", "", nullptr,
     "https://www.norvzederid.com/p?launchAction=desktopapp&q=a%26b%3Dc%20d%20e%25zz", false},
    {"Utf8ValueEncoded", "<sessionParams><launchAction>x</launchAction><n>Zo\xC3\xAB</n></sessionParams>", "", nullptr,
     "https://www.norvzederid.com/p?launchAction=x&n=Zo%C3%AB", false},
};

class BuildLaunchUrlTest : public FlashContextTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildLaunchUrlTest, Builds) {
    const BuildCase& row = GetParam();
    testsupport::TempDir dir;
    iniFile ini;
    // This section is always written, so a row without domains still loads a real file that merely
    // lacks the key.
    std::string text = "[Norv_Settings]\nx=1\n";
    if (row.iniDomains) text += std::string("[Security]\nweb_ui_domains=") + row.iniDomains + "\n";
    ini.SetPath(dir.Write("norv.ini", text));
    ini.Load();
    // Replaces the empty path from SetUp; an empty string in the row means no override.
    process_settings::SetFlashPath(row.flashPath);
    FlashContext context;
    // An empty text stands for a context that was never filled, so SetContext is not called for
    // it.
    if (*row.context) {
        ASSERT_TRUE(context.SetContext(row.context));
    }
    EXPECT_EQ(context.BuildLaunchUrl("/p", ini), row.expected);
    // Compared for equality, so a row with warns set to false also fails if the warning does
    // appear.
    EXPECT_EQ(log_.Contains("is not a service domain", norv::log::WARN), row.warns) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildLaunchUrlTest, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

// With the override both getters give the same address, since it replaces host and path together.
// Once it is cleared, the embed address returns to its own path on the default host, because this
// context has no domain.
TEST_F(FlashContextTest, MovieAndEmbedAddressesShareTheOverride) {
    process_settings::SetFlashPath("https://local.test/ui");
    FlashContext context;
    context.SetSessionParam("launchAction", "desktopapp");
    EXPECT_EQ(context.GetSwfUrl(), "https://local.test/ui?launchAction=desktopapp");
    EXPECT_EQ(context.GetEmbedUrl(), "https://local.test/ui?launchAction=desktopapp");
    process_settings::SetFlashPath("");
    EXPECT_EQ(context.GetEmbedUrl(), "https://www.norvzederid.com/norv/embed?launchAction=desktopapp");
}

// ---- language

struct LanguageCase {
    const char* name;
    const char* file;  // null: no file
    const char* code;
};
void PrintTo(const LanguageCase& row, std::ostream* out) { *out << row.name; }

// The code is matched without regard to case, and a readable file with another or no language
// falls back to en_US. A file that is missing or does not parse gives an empty string instead, so
// callers can tell the two apart.
const LanguageCase kLanguageCases[] = {
    {"French", "<Root><LanguageCode>FR</LanguageCode></Root>", "fr_FR"},
    {"Spanish", "<Root><LanguageCode>es</LanguageCode></Root>", "es_ES"},
    {"OtherIsEnglish", "<Root><LanguageCode>de</LanguageCode></Root>", "en_US"},
    {"MissingElementIsEnglish", "<Root/>", "en_US"},
    {"Unparsable", "<Root><LanguageCode>fr", ""},
    {"NoFile", nullptr, ""},
};

// Needs neither the port nor the flash path, so it derives from TestWithParam directly and not
// from the fixture above.
class LanguageCodeTest : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageCodeTest, Reads) {
    testsupport::TempDir dir;
    // The lookup is relative to the directory handed to GetLanguageCode, so the file must sit at
    // exactly this path below it.
    if (GetParam().file) dir.Write("urDrive/Config/AppConfig.xml", GetParam().file);
    EXPECT_EQ(GetLanguageCode(dir.path()), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, LanguageCodeTest, ::testing::ValuesIn(kLanguageCases),
                         [](const ::testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

// ---- command lines

struct CommandLineCase {
    const char* name;
    const char* commandLine;
    const char* first;
    const char* second;
};
void PrintTo(const CommandLineCase& row, std::ostream* out) { *out << row.name; }

const CommandLineCase kCommandLineCases[] = {
    {"PathAfterAWord", "x /norv/abc/def?x=1", "abc", "def"},
    {"FullUrl", "https://meet.example.com/norv/123/456?sessionToken=t", "123", "456"},
    {"AppMarker", "https://h//app//7/8/9", "7", "8"},
    {"OptionFirst", "-tray https://h/norv/1/2", "1", "2"},
    {"NoMarker", "https://h/join/1/2", "", ""},
    {"OnlyFirstPart", "https://h/norv/1", "1", ""},
    {"Empty", "", "", ""},
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, Parses) {
    // Starting from "stale" proves that the parser clears both outputs when it finds nothing, as
    // in the NoMarker and Empty rows.
    std::string first = "stale", second = "stale";
    ParseZederidCommandLine(GetParam().commandLine, first, second);
    EXPECT_EQ(first, GetParam().first);
    EXPECT_EQ(second, GetParam().second);
    std::string id;
    GetZederidIdFromCommandLine(GetParam().commandLine, id);
    EXPECT_EQ(id, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

TEST(SameCommandLineTest, ComparesBothParts) {
    // Host and query differ while the parts 1 and 2 agree, so only the parts decide.
    EXPECT_TRUE(IsSameZederidCommandLine("https://a/norv/1/2?x", "https://b/norv/1/2?y"));
    EXPECT_FALSE(IsSameZederidCommandLine("https://a/norv/1/2", "https://a/norv/1/3"));
    // Neither line has a marker, and two lines without ids count as the same.
    EXPECT_TRUE(IsSameZederidCommandLine("-1", ""));
}

// Linux limits a thread name to 16 bytes including the terminating zero, so 15 remain for text.
// The names are set on a worker thread to leave the test runner's own name alone.
TEST(SetThreadNameTest, NamesTheThreadCutToWholeCharacters) {
    std::string seen, seenLong;
    std::thread worker([&] {
        // pthread_getname_np needs room for the full 16 bytes and fails with a smaller buffer.
        char name[16] = {};
        SetThreadName(static_cast<unsigned long>(pthread_self()), "video task");
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
        // 14 ASCII bytes and a two-byte character: the character goes whole.
        SetThreadName(static_cast<unsigned long>(pthread_self()), "abcdefghijklmn\xC3\xA9xyz");
        pthread_getname_np(pthread_self(), name, sizeof name);
        seenLong = name;
    });
    // The join must come before the checks: it ends the worker's writes to seen and seenLong,
    // which have no lock.
    worker.join();
    EXPECT_EQ(seen, "video task");
    // The accented character would fill bytes 15 and 16, one more than fits. Cutting at 15 would
    // leave half of it and invalid UTF-8, so 14 bytes remain.
    EXPECT_EQ(seenLong, "abcdefghijklmn");
}

// The video controller only fills the parent view; everything else it leaves
// at these starting values unless a setting says otherwise.
TEST(VideoInitRecordTest, StartsWithUdpOnlyAndNoParent) {
    // A const object without an initializer compiles only while init_params supplies default
    // values for its plain members or has a constructor of its own.
    const norv::SsVideo::init_params params;
    EXPECT_TRUE(params.use_udp);
    EXPECT_FALSE(params.use_tls);
    EXPECT_FALSE(params.three_spatial_layers);
    EXPECT_FALSE(params.show_video_stats);
    EXPECT_EQ(0u, params.parent_window);
    EXPECT_EQ(0, params.parent_width);
    EXPECT_EQ(0, params.parent_height);
    // Iterates over pointers so that the strings are checked in place; listing them by value would
    // copy each one into the initializer list.
    for (const std::string* text : {&params.display_name, &params.stun_server, &params.auth_token,
                                    &params.cpu_profile, &params.norv_log_filter, &params.log_filter,
                                    &params.log_file, &params.scene_manager})
        EXPECT_TRUE(text->empty());
}

}  // namespace
