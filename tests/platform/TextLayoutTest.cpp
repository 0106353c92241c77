/*
 * Checks that text is measured, counted and cut by whole characters, never inside a UTF-8
 * sequence. The cutting cases use a measurer with a fixed advance, so the expected results follow
 * from plain division; the last test repeats the idea with pango, where only bounds can be
 * checked.
 */
#include "platform/TextLayout.h"

#include <gtest/gtest.h>

namespace {

using namespace plat::ui;

// The width is in pixels, and expected is the longest start of text that fits, ellipsis included.
struct CutCase {
  const char* name;
  const char* text;
  int width;
  bool ellipsis;
  const char* expected;
};

// Case names, not bytes, in test output.
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class CutToWidthTest : public testing::TestWithParam<CutCase> {};

// Ten pixels a character, whatever its bytes.
TEST_P(CutToWidthTest, CutsAtCharacterBoundaries) {
  const CutCase c = GetParam();
  FixedAdvanceMeasurer measurer(10, 12);
  EXPECT_EQ(CutToWidth(c.text, c.width, Font{}, measurer, c.ellipsis), c.expected);
}

// At ten pixels each, 35 holds three characters and the rest stays unused. With an ellipsis, 60
// holds six, and the three dots leave room for "Mül". The stray-byte literal is split because
// "\xFFbc" would be read as one long hex escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, CutToWidthTest,
    testing::Values(CutCase{"FitsWhole", "Zoë", 30, false, "Zoë"}, CutCase{"AsciiCut", "Sharer", 40, false, "Shar"},
                    CutCase{"TwoByteCharacters", "Müller Jürgen", 30, false, "Mül"},
                    CutCase{"ThreeByteCharacters", "日本語のテキスト", 35, false, "日本語"},
                    CutCase{"FourByteCharacters", "😀😀😀", 25, false, "😀😀"},
                    CutCase{"WithEllipsis", "Müller Jürgen", 60, true, "Mül..."},
                    CutCase{"NothingFits", "Ö", 5, false, ""},
                    CutCase{"StrayByteIsOneCharacter", "a\xFF" "bc", 20, false, "a\xFF"}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(TextLayoutTest, CountsCharactersNotBytes) {
  EXPECT_EQ(CharacterCount(""), 0u);
  EXPECT_EQ(CharacterCount("abc"), 3u);
  EXPECT_EQ(CharacterCount("Zoë"), 3u);
  EXPECT_EQ(CharacterCount("日本"), 2u);
  EXPECT_EQ(CharacterCount("\xC3"), 1u);  // cut sequence
  EXPECT_EQ(FirstCharacters("Zoë Müller", 3), "Zoë");
  // Asking for more characters than there are returns the whole text.
  EXPECT_EQ(FirstCharacters("日本", 5), "日本");
}

TEST(TextLayoutTest, PangoMeasuresCharactersAsDrawn) {
  PangoTextMeasurer pango;
  const Font font{"Tahoma", 11, false};
  const Size one = pango.Measure("Ü", font);
  const Size five = pango.Measure("ÜÜÜÜÜ", font);
  EXPECT_GT(one.w, 0);
  EXPECT_GT(one.h, 0);
  // One glyph per character: a two-byte character is not measured as two.
  EXPECT_NEAR(five.w, 5 * one.w, 2);
  EXPECT_EQ(ResolveFamily("MS Shell Dlg"), "DejaVu Sans");
  // Cut by pango, the result is valid UTF-8 that fits.
  const std::string cut = CutToWidth("Jürgen Müller-Lüdenscheidt", 50, font, pango);
  EXPECT_LE(pango.Measure(cut, font).w, 50);
  EXPECT_GT(CharacterCount(cut), 0u);
  // A last byte with both top bits set would be a lead byte without its continuation. "ü" is C3
  // BC: ending on BC passes, ending on C3 fails.
  EXPECT_NE(static_cast<unsigned char>(cut.back()) & 0xC0, 0xC0u);
}

}  // namespace
