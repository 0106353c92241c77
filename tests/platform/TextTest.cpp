/*
 * Checks the conversion between UTF-8 and UTF-16 and the ASCII-only case helpers, mostly by
 * running tables of cases through them. Well-formed text must survive both directions, while
 * ill-formed input is never rejected: it turns into U+FFFD and the text around it is kept. The
 * case helpers work on bytes, so anything outside the ASCII letters must come through untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

namespace {

using plat::text::AsciiEqualNoCase;
using plat::text::AsciiLower;
using plat::text::AsciiStartsWithNoCase;
using plat::text::Utf16ToUtf8;
using plat::text::Utf8ToUtf16;

// The texts are string objects with explicit lengths where needed, because a plain C string would
// end at an embedded NUL.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Well-formed text, both directions.
const Utf8Case kValid[] = {
    {"empty", "", u""},
    {"ascii with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"two bytes", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
    {"last BMP", "\xEF\xBF\xBF", u"\uFFFF"},
    {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"mixed", "x\xF0\x90\x80\x80y\xE4\xB8\xAD", u"x\U00010000y\u4E2D"},
};

TEST(Text, ValidTextRoundTrips) {
  for (const Utf8Case& c : kValid) {
    EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8)) << c.name;
    EXPECT_EQ(c.utf8, Utf16ToUtf8(c.utf16)) << c.name;
  }
}

// U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800, and its lower
// ten, 0x200, to 0xDC00.
TEST(Text, SurrogatePairIsOneCodePoint) {
  const std::u16string text = Utf8ToUtf16("\xF0\x9F\x98\x80");
  ASSERT_EQ(2u, text.size());
  EXPECT_EQ(0xD83D, text[0]);
  EXPECT_EQ(0xDE00, text[1]);
}

// Each maximal ill-formed subpart is one U+FFFD, and what follows it survives.
TEST(Text, InvalidUtf8BecomesReplacement) {
  // F0 9F 98 is a valid start cut short, so it becomes one replacement. In E0 80 AF the second
  // byte is not allowed after E0, so each of the three bytes is replaced by itself.
  const Utf8Case cases[] = {
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "ab\xE2\x82", u"ab\uFFFD"},
      {"truncated before ascii", "\xF0\x9F\x98z", u"\uFFFDz"},
      {"truncated before lead", "\xE2\x82\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const Utf8Case& c : cases) EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8)) << c.name;
}

// EF BF BD is U+FFFD in UTF-8. In the last case only the first high surrogate is replaced; the
// second still pairs with the low one behind it.
TEST(Text, LoneSurrogatesBecomeReplacement) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"lone high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"lone high before text", u"\xD83Dz", "\xEF\xBF\xBDz"},
      {"lone low", u"\xDE00z", "\xEF\xBF\xBDz"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then pair", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.utf8, Utf16ToUtf8(c.utf16)) << c.name;
}

struct LowerCase {
  const char* name;
  std::string text;
  std::string lowered;
};

// Only 'A' to 'Z' change: the neighbours of both letter ranges, digits and
// every byte from 0x80 up (Latin-1 capitals, UTF-8 sequences) stay.
const LowerCase kLower[] = {
    {"empty", "", ""},
    {"capitals", "ABCMNXYZ", "abcmnxyz"},
    {"small letters", "abcxyz", "abcxyz"},
    {"around the letters", "@[`{", "@[`{"},
    {"digits and signs", "0129-_.:", "0129-_.:"},
    {"bytes from 0x80", "\x80\xC4\xC9\xDE\xFF", "\x80\xC4\xC9\xDE\xFF"},
    {"UTF-8 among capitals", "\xC3\x84" "BC\xC3\x89", "\xC3\x84" "bc\xC3\x89"},
    {"NUL kept", std::string("A\0B", 3), std::string("a\0b", 3)},
};

TEST(Text, AsciiLowerChangesOnlyAsciiCapitals) {
  for (const LowerCase& c : kLower) {
    EXPECT_EQ(c.lowered, AsciiLower(c.text)) << c.name;
    // Lowering one char at a time must agree with lowering the whole string, which also holds
    // inside UTF-8 sequences because their bytes are left alone.
    std::string byByte;
    for (char ch : c.text) byByte += AsciiLower(ch);
    EXPECT_EQ(c.lowered, byByte) << c.name;
    EXPECT_TRUE(AsciiEqualNoCase(c.text, c.lowered)) << c.name;
  }
}

// Equality is checked in both orders, but the prefix test has a direction: a has to start with b.
struct CompareCase {
  const char* a;
  const char* b;
  bool equal;
  bool aStartsWithB;
};

// "[" and "{" differ by 0x20, just as capital and small letters do, so a comparison that merely
// ignored that bit would wrongly match them. The same goes for C4 and E4. An empty prefix matches
// any text.
const CompareCase kCompare[] = {
    {"", "", true, true},
    {"Transport", "TRANSPORT", true, true},
    {"HTTPS://host", "https://", false, true},
    {"http", "https://", false, false},
    {"\xC4", "\xE4", false, false},  // Latin-1 capital and small A-umlaut
    {"[", "{", false, false},
    {"a", "", false, true},
};

TEST(Text, AsciiComparesIgnoreOnlyAsciiCase) {
  for (const CompareCase& c : kCompare) {
    EXPECT_EQ(c.equal, AsciiEqualNoCase(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.equal, AsciiEqualNoCase(c.b, c.a)) << c.a << " / " << c.b;
    EXPECT_EQ(c.aStartsWithB, AsciiStartsWithNoCase(c.a, c.b)) << c.a << " / " << c.b;
  }
}

}  // namespace
