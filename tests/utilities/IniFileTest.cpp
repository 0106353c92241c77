/*
 * Checks the INI reader on small files written to a temporary folder. The tests set a path, call
 * Load and then query sections and values; names are matched without regard to case. A line that
 * isn't understood ends the parse but doesn't make Load fail: earlier settings stay, and
 * SyntaxErrorLine tells where it stopped. A key repeated within one section occurrence throws
 * instead.
 */
#include "utilities/IniFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// One lookup and its outcome. An empty value is not the same as an absent one: "k=" is found and
// gives "".
struct Expect {
  const char* section;
  const char* key;
  std::optional<std::string> value;  // nullopt: absent
};

struct Fixture {
  const char* name;
  std::string text;
  std::vector<Expect> expects;
  // The default lets a row leave this out when no section has to be missing.
  std::vector<const char*> absentSections = {};
};

// gtest finds this by the type of its argument and prints the row's name in place of a dump of its
// bytes.
void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

class IniFileParse : public testing::TestWithParam<Fixture> {};

TEST_P(IniFileParse, StoresWhatTheTextSays) {
  const Fixture& fixture = GetParam();
  testsupport::TempDir dir;
  iniFile ini;
  ini.SetPath(dir.Write("test.ini", fixture.text));
  // Load returns true for the rows with syntax errors too, so only the lookups show where the
  // parse ended.
  ASSERT_TRUE(ini.Load());
  EXPECT_TRUE(ini.IsLoaded());
  for (const Expect& expect : fixture.expects) {
    SCOPED_TRACE(std::string(expect.section) + "/" + expect.key);
    // The marker shows that a failed lookup leaves out untouched.
    CString out("<unset>");
    const bool found = ini.GetValue(expect.section, expect.key, out);
    if (expect.value) {
      EXPECT_TRUE(found);
      EXPECT_EQ(*expect.value, out.str());
    } else {
      EXPECT_FALSE(found);
      EXPECT_STREQ("<unset>", out.c_str());
    }
  }
  for (const char* section : fixture.absentSections) EXPECT_FALSE(ini.HasSection(section)) << section;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, IniFileParse,
    testing::Values(
        Fixture{"UpperKeyBlanksAndRemark",
                "[Main]\n  MyKey  =  Some Value   # remark\n",
                {{"main", "mykey", "Some Value"}, {"Main", "MYKEY", "Some Value"}}},
        Fixture{"SectionWithInnerBlanks",
                "[  My   Section ]\nk=v\n",
                {{"my   section", "k", "v"}},
                {"my section"}},
        Fixture{"ValueKeepsLaterEquals", "[s]\na=b=c\n", {{"s", "a", "b=c"}}},
        Fixture{"KeyBeforeAnySectionStopsTheParse",
                "k=v\n[s]\nx=y\n",
                {{"s", "x", std::nullopt}},
                {"s"}},
        Fixture{"KeyStartingWithDashIsASyntaxError",
                "[s]\na=1\n-b=2\nc=3\n",
                {{"s", "a", "1"}, {"s", "-b", std::nullopt}, {"s", "c", std::nullopt}}},
        Fixture{"KeyStartingWithUnderscoreIsASyntaxError",
                "[s]\na=1\n_b=2\nc=3\n",
                {{"s", "a", "1"}, {"s", "c", std::nullopt}}},
        Fixture{"CrLfLineEnds",
                "[Sec]\r\nKey=Value\r\nOther = x \r\n\r\n[T]\r\ny=1\r\n",
                {{"sec", "key", "Value"}, {"sec", "other", "x"}, {"t", "y", "1"}}},
        Fixture{"SyntaxErrorKeepsWhatCameBefore",
                "[s]\na=1\nb!=2\nc=3\n[t]\nd=4\n",
                {{"s", "a", "1"}, {"s", "b", std::nullopt}, {"s", "c", std::nullopt}},
                {"t"}},
        Fixture{"FileEndingInsideASectionHeader",
                "[s]\na=1\n[abc",
                {{"s", "a", "1"}},
                {"abc"}},
        Fixture{"OpeningBracketInsideAHeader",
                "[s]\na=1\n[a[b]\nc=2\n",
                {{"s", "a", "1"}},
                {"a[b", "b"}},
        Fixture{"EmptySectionNameIsASyntaxError",
                "[s]\na=1\n[   ]\nb=2\n",
                {{"s", "a", "1"}, {"s", "b", std::nullopt}}},
        Fixture{"ByteFFInAValueIsData",
                "[s]\nname=caf\xff latte\nafter=1\n",
                {{"s", "name", "caf\xff latte"}, {"s", "after", "1"}}},
        Fixture{"SameKeyInASecondOccurrenceReplaces",
                "[s]\nk=1\nonly=first\n[t]\nx=1\n[S]\nk=2\n",
                {{"s", "k", "2"}, {"s", "only", "first"}, {"t", "x", "1"}}},
        Fixture{"CommentsBlankLinesAndIndent",
                "# top\n\n  # indented\n[s]   # after header\n\tk=v\n#k2=v2\n",
                {{"s", "k", "v"}, {"s", "k2", std::nullopt}}},
        Fixture{"HashEndsAValue", "[s]\nurl=http://host/page#part\nnext=2\n",
                {{"s", "url", "http://host/page"}, {"s", "next", "2"}}},
        Fixture{"LastValueWithoutLineFeed", "[s]\nk=v", {{"s", "k", "v"}}},
        Fixture{"EmptyValue", "[s]\nk=\n", {{"s", "k", ""}}},
        Fixture{"KeyWithInnerBlanksAndPunctuation",
                "[s]\nMy Key.v-2_x = 1\n",
                {{"s", "my key.v-2_x", "1"}}},
        Fixture{"NoTextAtAll", "", {{"s", "k", std::nullopt}}, {"s"}}),
    [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

// K and k are the same key once lower-cased, and the message shows the lower-cased names. Both
// stand in one occurrence of the section; a repeat in a later occurrence would replace the value.
TEST(IniFile, DuplicateKeyInOneOccurrenceThrows) {
  testsupport::TempDir dir;
  iniFile ini;
  ini.SetPath(dir.Write("dup.ini", "[S]\nfirst=1\nK = 1\nk=2\n"));
  try {
    ini.Load();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Invalid INI file - duplicate key 'k' in section [s]", e.what());
  }
}

TEST(IniFile, MissingFolderAndEmptyPathsLoadNothing) {
  testsupport::TempDir dir;
  // The three paths are a file that doesn't exist, the folder itself and the empty path. Having
  // nothing to read counts as a successful load.
  for (const std::string& path : {dir.File("missing.ini"), dir.path(), std::string()}) {
    SCOPED_TRACE(path);
    iniFile ini;
    ini.SetPath(path);
    EXPECT_TRUE(ini.Load());
    EXPECT_TRUE(ini.IsLoaded());
    EXPECT_EQ(path, ini.GetPath());
  }
}

TEST(IniFile, LoadStartsFromNothing) {
  testsupport::TempDir dir;
  iniFile ini;
  ini.SetPath(dir.Write("a.ini", "[first]\nk=1\n"));
  ASSERT_TRUE(ini.Load());
  ASSERT_TRUE(ini.HasSection("FIRST"));
  // The same object loads a second file; sections of the first must not show through.
  ini.SetPath(dir.Write("b.ini", "[second]\nk=2\n"));
  ASSERT_TRUE(ini.Load());
  EXPECT_FALSE(ini.HasSection("first"));
  EXPECT_TRUE(ini.HasSection("Second"));
}

// A line the parser does not understand ends the parse: its number is
// kept, so that the user can be told which settings were not read.
TEST(IniFile, TheLineThatStoppedTheParseIsKept) {
  struct Row {
    const char* text;
    int line;
  } rows[] = {
      {"[a]\nk=1\n# note\n\n[b]\nj=2\n", 0},
      {"[a]\nk=1", 0},
      {"[a]\n; a comment of another style\nk=1\n", 2},
      {"[a]\nk=1\nport: 80\n[b]\nj=2\n", 3},
      {"k=1\n[a]\n", 1},
      {"[a]\nk=1\n[]\n", 3},
      {"[a]\nk=1\n\n[open\n", 4},
      {"[a]\nk=1\nlonely", 3},
  };
  testsupport::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    iniFile ini;
    ini.SetPath(dir.Write("a.ini", row.text));
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.SyntaxErrorLine(), row.line);
    // The message carries the full path and the line number, and is empty when there was no error.
    EXPECT_EQ(ini.SyntaxErrorText(),
              row.line == 0 ? std::string()
                            : dir.File("a.ini") + ": line " + std::to_string(row.line) +
                                  " is not understood; the settings from there on are not read");
  }
  // The next load starts afresh.
  iniFile ini;
  ini.SetPath(dir.Write("b.ini", "[a]\n;x\n"));
  ASSERT_TRUE(ini.Load());
  ASSERT_EQ(ini.SyntaxErrorLine(), 2);
  ini.SetPath(dir.Write("c.ini", "[a]\nk=1\n"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.SyntaxErrorLine(), 0);
}

TEST(IniFile, UnreadableAttributesAreLogged) {
  testsupport::TempDir dir;
  // A symbolic-link loop: the file "exists" but stat fails (also for root).
  ASSERT_EQ(0, ::symlink("loop-b", dir.File("loop-a").c_str()));
  // The second link closes the loop, loop-a to loop-b and back, so following either name never
  // reaches a file.
  ASSERT_EQ(0, ::symlink("loop-a", dir.File("loop-b").c_str()));
  testsupport::LogCapture log;
  iniFile ini;
  ini.SetPath(dir.File("loop-a"));
  EXPECT_TRUE(ini.Load());
  // Comparing the whole vector also proves that this is the only error logged, although Load
  // returned true.
  EXPECT_EQ(std::vector<std::string>{"Cannot get file attributes. File: {" + dir.File("loop-a") + "}"},
            log.Texts(norv::log::ERROR));
}

TEST(IniFile, NullNamesAreAnInternalError) {
  testsupport::TempDir dir;
  iniFile ini;
  ini.SetPath(dir.Write("a.ini", "[s]\nk=v\n"));
  ASSERT_TRUE(ini.Load());
  // Capturing starts after Load, so the errors counted below come from the GetValue calls alone.
  testsupport::LogCapture log;
  CString out("kept");
  EXPECT_FALSE(ini.GetValue(nullptr, "k", out));
  EXPECT_FALSE(ini.GetValue("s", nullptr, out));
  EXPECT_STREQ("kept", out.c_str());

  const std::vector<std::string> errors = log.Texts(norv::log::ERROR);
  // One error for the null section and one for the null key; out is left as it was both times.
  ASSERT_EQ(2u, errors.size());
  for (const std::string& text : errors) {
    // Position 0 means the text starts with this phrase. The line number after "IniFile.cpp:" is
    // left open, so edits to that source don't break the test.
    EXPECT_EQ(0u, text.find("Internal error occured at (")) << text;
    EXPECT_NE(std::string::npos, text.find("IniFile.cpp:")) << text;
    const std::string tail = "). Please contact the customer support.";
    // Without this check a shorter text would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
  }
}

// Equal addresses show that callers of Instance share one object, and with it the settings loaded
// into it.
TEST(IniFile, InstanceIsOneObject) { EXPECT_EQ(&iniFile::Instance(), &iniFile::Instance()); }

}  // namespace
