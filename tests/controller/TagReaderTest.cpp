// The element reader and the escaping of the <norv> protocol.

#include <gtest/gtest.h>

#include "controller/TagReader.h"
#include "controller/UiException.h"

namespace {

// The content counts only when found is true. For a missing tag the output must stay as it was.
struct TagCase {
  const char* name;
  const char* source;
  const char* tag;
  bool found;
  const char* content;
};

// ctest lists the case by its name.
void PrintTo(const TagCase& row, std::ostream* out) { *out << row.name; }

// The slice ends at the first closing tag after the opening one, without counting levels:
// <p><p>x</p></p> gives <p>x.
const TagCase kTagCases[] = {
    {"Plain", "<req><id>START</id></req>", "id", true, "START"},
    {"FirstMatchWins", "<a>1</a><a>2</a>", "a", true, "1"},
    {"IgnoresNesting", "<p><p>x</p></p>", "p", true, "<p>x"},
    {"EmptyElementForm", "<req><param/></req>", "param", true, ""},
    {"EmptyPair", "<param></param>", "param", true, ""},
    {"Missing", "<req><id>X</id></req>", "param", false, ""},
    {"PrefixIsNoMatch", "<params>x</params>", "param", false, ""},
    // A closing tag in front of the opening one must not give a negative
    // slice: the one after the opening tag counts.
    {"ClosingBeforeOpening", "</id>junk<id>OK</id>", "id", true, "OK"},
    {"OnlyClosingBeforeOpening", "</id>junk<id>", "id", false, ""},
    {"ClosingBeforeOpeningFallsBackToEmptyForm", "</id><id><id/>", "id", true, ""},
};

class TagReaderTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagReaderTest, FindsTheFirstElementOrReportsItMissing) {
  const TagCase& c = GetParam();
  // A value no case contains, so a reader that clears or fills the output for a missing tag is
  // caught.
  std::string out = "unchanged";
  EXPECT_EQ(TryGetTagContent(c.source, c.tag, out), c.found);
  EXPECT_EQ(out, c.found ? c.content : "unchanged");
  if (c.found) {
    std::string strict;
    GetTagContent(c.source, c.tag, strict, false);
    EXPECT_EQ(strict, c.content);
  } else {
    try {
      std::string strict;
      // With true as the last argument a missing tag throws, and the text names the tag.
      GetTagContent(c.source, c.tag, strict, true);
      ADD_FAILURE() << "no exception";
    } catch (const app_exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("missing tag: ") + c.tag);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TagReaderTest, ::testing::ValuesIn(kTagCases),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return info.param.name; });

TEST(XmlEscapeTest, UnescapesEntityByEntitySoDoubleEscapedLessThanBecomesPlain) {
  std::string text = "a&amp;lt;b &quot;q&quot; &apos;s&apos; &lt;t&gt; &amp;amp;";
  // The result is that of replacing &amp; first: &amp;lt; turns into &lt; and then into <.
  // &amp;amp; stops at &amp;, since no replacement is applied to its own output.
  XmlUnescape(text);
  EXPECT_EQ(text, "a<b \"q\" 's' <t> &amp;");
}

TEST(XmlEscapeTest, EscapesAmpersandFirstThenQuotesAndBrackets) {
  // Were the ampersand replaced last, < would first become &lt; and then &amp;lt;.
  EXPECT_EQ(EscapeForUi("&\"'<>&lt;"), "&amp;&quot;&apos;&lt;&gt;&amp;lt;");
  EXPECT_EQ(EscapeForUi("plain"), "plain");
}

TEST(XmlEscapeTest, UnescapeUndoesEscape) {
  // The text must hold no entity of its own: a&lt;b would be escaped to a&amp;lt;b and come back
  // as a<b.
  const std::string text = "<a href=\"x\">Tom & 'Jerry'</a>";
  std::string round = EscapeForUi(text);
  XmlUnescape(round);
  EXPECT_EQ(round, text);
}

}  // namespace
