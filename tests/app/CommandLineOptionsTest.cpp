/*
 * Runs a table of argument lists through CommandLineOptions::Parse and compares six getters with
 * the values in the row. Each row becomes a test of its own with a fresh options object, so
 * nothing carries over between rows and a new case needs only a new row.
 */
#include "app/CommandLineOptions.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;
    // The defaults are what a run without arguments must give, so a row is written only up to its
    // last field that differs. Rows are filled by position: a field inserted in the middle would
    // shift the values of the rows below.
    bool useIe = true;
    bool showWindow = true;
    bool skipUpdate = false;
    std::string url = "";
    std::string buddy = "";
    std::string uri = "";
};

// ctest lists the case by its name.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

std::vector<Case> Cases() {
    return {
        {"Nothing", {}},
        {"Flags", {"-tray", "-skip_update", "-no_ie"}, false, false, true},
        {"FirstPositionalIsTheUrl", {"https://a/1", "https://b/2"}, true, true, false, "https://a/1"},
        {"LyncUri", {"-lyncuri", "sip:u@x", "https://m"}, true, true, false, "https://m", "", "sip:u@x"},
        {"LyncBuddyCutsContactsInAnyCase", {"-lyncbuddy", "cOnTaCtS=a;b"}, true, true, false, "", "a;b"},
        {"LyncBuddyWithoutPrefixStays", {"-lyncbuddy", "a;b"}, true, true, false, "", "a;b"},
        {"TrailingLyncBuddyIsIgnored", {"-lyncbuddy"}},
        {"TrailingLyncUriIsIgnored", {"https://m", "-lyncuri"}, true, true, false, "https://m"},
        {"OptionsAreCaseSensitive", {"-TRAY", "-tray"}, true, false, false, "-TRAY"},
        {"EmptyArgumentsAreSkipped", {"", "", "u"}, true, true, false, "u"},
        // The consumed value is never the url, even when it looks like an option.
        {"ConsumedValueIsNotPositional", {"-lyncuri", "-tray", "u"}, true, true, false, "u", "", "-tray"},
    };
}

class CommandLineOptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineOptionsTest, Parse) {
    const Case& c = GetParam();
    CommandLineOptions o;
    o.Parse(c.args);
    EXPECT_EQ(o.UseIE(), c.useIe);
    EXPECT_EQ(o.ShowZederidWindow(), c.showWindow);
    EXPECT_EQ(o.SkipUpdate(), c.skipUpdate);
    EXPECT_EQ(o.url(), c.url);
    EXPECT_EQ(o.lync_buddy(), c.buddy);
    EXPECT_EQ(o.lync_uri(), c.uri);
}

// The row's name becomes part of the test's name, so it has to be unique and free of blanks and
// dashes, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineOptionsTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
