// Setting text in the skinned controls' boxes: word breaks and ellipses,
// whole characters only.

#include <gtest/gtest.h>

#include <ostream>

#include "gui/TextBox.h"

namespace {

using Lines = std::vector<std::string>;

// Checks how sswtl::TextBoxLines breaks a text into lines and shortens what does not fit. A
// BoxCase gives the box in characters and lines, and the test multiplies these by the measurer's
// fixed 10 by 12, so the expected lines can be counted by hand.
struct BoxCase {
  const char* name;
  const char* text;
  int width;   // characters of the fixed advance
  int height;  // lines
  Lines expected;
};
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class TextBoxLines : public testing::TestWithParam<BoxCase> {};

TEST_P(TextBoxLines, FitsTheBox) {
  plat::ui::FixedAdvanceMeasurer measurer(10, 12);
  const plat::ui::Font font;
  const BoxCase& c = GetParam();
  EXPECT_EQ(sswtl::TextBoxLines(c.text, font, c.width * 10, c.height * 12, measurer), c.expected);
}

// The ellipsis counts towards the width: "meeting..." fills all 10 characters. Width goes by
// characters, not bytes: "Größe..." fits in 8. An empty text gives no lines at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextBoxLines,
    testing::Values(
        BoxCase{"FitsOnOneLine", "Join now", 10, 2, {"Join now"}},
        BoxCase{"BreaksBetweenWords", "Join the meeting now", 10, 3, {"Join the", "meeting", "now"}},
        BoxCase{"LastLineEndsInEllipsis", "Join the meeting now please", 10, 2, {"Join the", "meeting..."}},
        BoxCase{"TooWideWordIsCut", "Extraordinarily", 8, 2, {"Extra..."}},
        BoxCase{"NonAsciiCutBetweenCharacters", "Größenverhältnisse", 8, 1, {"Größe..."}},
        BoxCase{
            "NonAsciiWordsKeepTheirCharacters", "会議に 参加 しますか", 6, 2, {"会議に 参加", "しますか"}},
        BoxCase{"EmptyText", "", 10, 2, {}}),
    [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

}  // namespace
