/*
 * Checks the two ways of cutting a string into pieces and the conversion from UTF-16 to UTF-8. The
 * splitters are compared with tables of expected pieces, the conversion with the output of the
 * iconv program, which must therefore be installed.
 */
#include "utilities/StringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellOutput.h"
#include "support/TempDir.h"

namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtils, TokenizeStringNeverGivesEmptyPieces) {
  struct Row {
    std::string text;
    std::string delimiters;
    Pieces expected;
  };
  // Runs of delimiters and those at either end give nothing, so ",,,," style input yields no
  // pieces. An empty delimiter set leaves the text whole.
  const Row rows[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {",,a,,b,,", ",", {"a", "b"}},
      {"one two\tthree", " \t", {"one", "two", "three"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"whole", "", {"whole"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Pieces out;
    TokenizeString(out, row.text, row.delimiters);
    EXPECT_EQ(row.expected, out);
  }
}

TEST(StringUtils, SplitAtCharKeepsEmptyPieces) {
  struct Row {
    std::string text;
    Pieces expected;
  };
  // There is always one piece more than there are delimiters: ";" gives two empty pieces, and
  // empty text gives one.
  const Row rows[] = {
      {"a;b;c", {"a", "b", "c"}},
      {"a;;b", {"a", "", "b"}},
      {"a;", {"a", ""}},
      {";", {"", ""}},
      {"", {""}},
      {"plain", {"plain"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Pieces out;
    SplitAtChar(out, row.text, ';');
    EXPECT_EQ(row.expected, out);
  }
}

TEST(StringUtils, SplittersAppendWithoutClearing) {
  Pieces out{"kept"};
  TokenizeString(out, "x y", " ");
  SplitAtChar(out, "1,2", ',');
  EXPECT_EQ((Pieces{"kept", "x", "y", "1", "2"}), out);
}

TEST(StringUtils, WideToNarrowEqualsIconv) {
  // ASCII, two- and three-byte characters and a surrogate pair (U+1F600).
  const std::u16string text = u"a\u00e9\u20ac\U0001F600z";
  std::string utf16le;
  for (char16_t unit : text) {
    // iconv is told UTF-16LE, so the low byte goes first whatever the machine's byte order: U+20AC
    // becomes AC 20.
    utf16le.push_back(static_cast<char>(unit & 0xFF));
    utf16le.push_back(static_cast<char>(unit >> 8));
  }
  testsupport::TempDir dir;
  const std::string path = dir.Write("utf16", utf16le);
  std::string expected;
  ASSERT_TRUE(utilities_test::ShellOutput("iconv -f UTF-16LE -t UTF-8 '" + path + "'", expected));
  // Checks iconv's own output first, so a faulty tool is not mistaken for a faulty WideToNarrow.
  ASSERT_EQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", expected);

  // The old content shows that the output is replaced, unlike with the splitters, which append.
  std::string out = "stale";
  WideToNarrow(out, text);
  EXPECT_EQ(expected, out);
}

TEST(StringUtils, WideToNarrowEdges) {
  std::string out = "stale";
  WideToNarrow(out, u"");
  EXPECT_EQ("", out);
  // An unpaired surrogate becomes U+FFFD.
  WideToNarrow(out, std::u16string(u"x") + char16_t(0xD83D) + u"y");
  // The lone surrogate becomes the three bytes EF BF BD, and the y after it is not swallowed.
  EXPECT_EQ("x\xef\xbf\xbdy", out);
}

}  // namespace
