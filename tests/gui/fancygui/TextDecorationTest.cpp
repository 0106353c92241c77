// Text decorations: where their lines go, how the value line is cut and
// centred (with a measurer of fixed advance), the font sizes per dpi, and
// that text drawn onto a picture keeps the picture's transparency.

#include "gui/fancygui/TextDecoration.h"

#include <ostream>
#include <gtest/gtest.h>

#include "gui/fancygui/VirtualWnd.h"
#include "gui/fancygui/TestBar.h"

namespace {

using Decoration = WTL::FancyGui::TextDecoration;

class FixedDecoration : public Decoration {
 public:
  FixedDecoration(int x, int y, std::string caption, std::string value, int maxWidth = 0, int alignment = 0,
                  int centerX = 0)
      : Decoration(x, y),
        caption_(std::move(caption)),
        value_(std::move(value)),
        maxWidth_(maxWidth),
        alignment_(alignment),
        centerX_(centerX) {}
  std::uint32_t GetCaptionColor() override { return 0x101010; }
  std::uint32_t GetValueColor() override { return 0x202020; }
  int GetMaxWidth() override { return maxWidth_; }
  int GetAlignment() override { return alignment_; }
  int GetCenterX() override { return centerX_; }
  void GetCaption(std::string& caption) override { caption = caption_; }
  void GetValue(std::string& value) override { value = value_; }

 private:
  std::string caption_, value_;
  int maxWidth_, alignment_, centerX_;
};

struct Expected {
  std::string text;
  int x;
  int y;
};

struct Case {
  const char* name;
  std::string caption;
  std::string value;
  int maxWidth;
  int alignment;
  int centerX;
  std::vector<Expected> lines;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DecorationLayoutTest : public testing::TestWithParam<Case> {};

// Each character 10 px wide and 12 px high; the decoration sits at 12, 6.
TEST_P(DecorationLayoutTest, LinesAreCutAndPlaced) {
  const Case& c = GetParam();
  FixedDecoration decoration(12, 6, c.caption, c.value, c.maxWidth, c.alignment, c.centerX);
  plat::ui::FixedAdvanceMeasurer measurer(10, 12);
  const auto lines = decoration.Layout(96, measurer);
  ASSERT_EQ(lines.size(), c.lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, c.lines[i].text);
    EXPECT_EQ(lines[i].x, c.lines[i].x);
    EXPECT_EQ(lines[i].y, c.lines[i].y);
  }
}

const std::string k15 = "abcdefghijklmno";
INSTANTIATE_TEST_SUITE_P(
    Cases, DecorationLayoutTest,
    testing::Values(
        Case{"CaptionThenValueBelow", "Sharing:", "Desktop", 0, 0, 0, {{"Sharing:", 12, 6}, {"Desktop", 12, 18}}},
        Case{"EmptyCaptionPutsValueAtThePosition", "", "Desktop", 0, 0, 0, {{"Desktop", 12, 6}}},
        Case{"EmptyValueDrawsOnlyTheCaption", "Sharing:", "", 0, 0, 0, {{"Sharing:", 12, 6}}},
        Case{"BothEmptyDrawNothing", "", "", 100, 1, 0, {}},
        Case{"TooWideIsCutToFitWithFullStops", "", k15, 100, 0, 0, {{"abcdefg...", 12, 6}}},
        Case{"FittingIsUnchanged", "", "abcdefghij", 100, 0, 0, {{"abcdefghij", 12, 6}}},
        Case{"NoLimitNeverCuts", "", k15 + k15, 0, 0, 0, {{k15 + k15, 12, 6}}},
        Case{"CentredOnCenterX", "", "abcdefghij", 0, 1, 199, {{"abcdefghij", 149, 6}}},
        Case{"CentredAroundZeroWithoutCenterOrWidth", "", "abcdefghij", 0, 1, 0, {{"abcdefghij", -50, 6}}},
        Case{"CentredInTheMaxWidth", "", "abcdefghij", 378, 1, 0, {{"abcdefghij", 139, 6}}},
        Case{"CutNamesKeepWholeCharacters", "", "Zo\xC3\xAB M\xC3\xBCller-\xC3\x96zt\xC3\xBCrk", 100, 0, 0,
             {{"Zo\xC3\xAB M\xC3\xBCl...", 12, 6}}},
        Case{"NonAsciiThatFitsIsTheSameCharacters", "", "Zo\xC3\xAB M\xC3\xBCller", 100, 0, 0,
             {{"Zo\xC3\xAB M\xC3\xBCller", 12, 6}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Counts what it is asked to measure.
class CountingMeasurer : public plat::ui::ITextMeasurer {
 public:
  plat::ui::Size Measure(std::string_view utf8, const plat::ui::Font& font) override {
    ++calls;
    return fixed_.Measure(utf8, font);
  }
  int calls = 0;

 private:
  plat::ui::FixedAdvanceMeasurer fixed_{10, 12};
};

// A name of thousands of characters (from the web UI, unchecked in length)
// is cut as a short one is, in a few measurements: measured once per
// character it took seconds of the GUI thread on every composition of the
// bar, which then stood still.
TEST(DecorationLongValueTest, AVeryLongValueIsCutInFewMeasurements) {
  for (const std::string& unit : {std::string("a"), std::string("\xC3\xBC"), std::string("\xE4\xB8\xAD")}) {
    std::string value;
    for (int i = 0; i < 5000; ++i) value += unit;
    FixedDecoration decoration(12, 6, "Controlled by:", value, 100);
    CountingMeasurer measurer;
    const auto lines = decoration.Layout(96, measurer);
    ASSERT_EQ(lines.size(), 2u);
    std::string expected;
    for (int i = 0; i < 7; ++i) expected += unit;
    EXPECT_EQ(lines[1].text, expected + "...");
    // The caption, the value, "..." and a search by halves over 5000.
    EXPECT_LE(measurer.calls, 3 + 14);
  }
}

struct DpiCase {
  int dpi;
  int captionTenths;
  int valueTenths;
  int captionPixels;
  int valuePixels;
};

// Case names in test output, not byte dumps.
void PrintTo(const DpiCase& row, std::ostream* out) { *out << "dpi " << row.dpi; }

class DecorationDpiTest : public testing::TestWithParam<DpiCase> {};

TEST_P(DecorationDpiTest, FontSizesFollowTheScreen) {
  const DpiCase& c = GetParam();
  FixedDecoration decoration(0, 0, "Sharing:", "Desktop");
  EXPECT_EQ(decoration.GetCaptionPointSize(c.dpi), c.captionTenths);
  EXPECT_EQ(decoration.GetValuePointSize(c.dpi), c.valueTenths);
  plat::ui::FixedAdvanceMeasurer measurer(10, 12);
  const auto lines = decoration.Layout(c.dpi, measurer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].font.pixelSize, c.captionPixels);
  EXPECT_FALSE(lines[0].font.bold);
  EXPECT_EQ(lines[1].font.pixelSize, c.valuePixels);
  EXPECT_TRUE(lines[1].font.bold);
  // Made once: a later screen keeps them.
  const auto later = decoration.Layout(c.dpi == 96 ? 120 : 96, measurer);
  EXPECT_EQ(later[0].font.pixelSize, c.captionPixels);
}

INSTANTIATE_TEST_SUITE_P(Screens, DecorationDpiTest,
                         testing::Values(DpiCase{96, 80, 88, 11, 12}, DpiCase{120, 68, 76, 11, 13}),
                         [](const testing::TestParamInfo<DpiCase>& info) {
                           return "Dpi" + std::to_string(info.param.dpi);
                         });

class Plain : public WTL::FancyGui::VirtualWnd {
 public:
  Plain() : VirtualWnd(fancytest::kShownList) {}
  void Draw(WTL::Canvas&) override {}
};

// Left half fully transparent, right half opaque white; black text across
// both with the real fonts.
TEST(DecorationAlphaTest, TextOverTransparentPixelsStaysInvisible) {
  Bitmap picture(200, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 100; x < 200; ++x) picture.At(x, y) = 0xFFFFFFFF;
  }
  Plain widget;
  widget.decorations.push_back(std::make_shared<FixedDecoration>(
      2, 2, "", "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"));
  plat::ui::PangoTextMeasurer measurer;
  WTL::Canvas canvas{&picture, 96, &measurer};
  widget.DrawDecorations(canvas);
  int drawnRight = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 100; ++x) ASSERT_EQ(picture.At(x, y), 0u) << x << "," << y;
    for (int x = 100; x < 200; ++x) {
      ASSERT_EQ(picture.At(x, y) >> 24, 0xFFu);
      drawnRight += picture.At(x, y) != 0xFFFFFFFF;
    }
  }
  EXPECT_GT(drawnRight, 50);
}

}  // namespace
