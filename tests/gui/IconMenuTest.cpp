// The icon menu's colours, sizes and drawing (on the picture it presents).

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "gui/IconMenu.h"
#include "support/XTestSupport.h"

namespace {

using sswtl::AdjustColor;
using sswtl::IconMenu;
namespace ui = plat::ui;
using namespace std::chrono_literals;

// Checks the icon menu from its colour arithmetic up to a live menu on an X server. A table of
// cases feeds AdjustColor, a fixture with three items and a separator reads single pixels out of
// the picture the menu draws, and a last test compares that same picture with what is presented on
// the screen. Pixel positions are written as sums of the row heights, 50 for an item and 1 for a
// separator, so a change to either size moves the expected places as well.
struct ColourCase {
  const char* name;
  std::uint32_t rgb;
  int lightness;
  int saturation;
  std::uint32_t expected;
};
// googletest finds this by argument type and prints the case's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class AdjustColorTable : public testing::TestWithParam<ColourCase> {};

TEST_P(AdjustColorTable, MovesLightnessAndSaturation) {
  const ColourCase& c = GetParam();
  // The hex manipulator makes the input colour in a failure message readable as RRGGBB.
  EXPECT_EQ(AdjustColor(c.rgb, c.lightness, c.saturation), c.expected) << std::hex << c.rgb;
}

// The amounts work as percentages. A positive lightness covers that share of the way to white:
// black by 50 gives 127.5, rounded to 0x80. A negative one scales down: 0xF0 is 240, and 240 x
// 0.82 = 196.8, rounded to 0xC5. Saturation -100 leaves a grey of the same lightness, so pure red
// becomes 0x808080.
INSTANTIATE_TEST_SUITE_P(Cases, AdjustColorTable,
                         testing::Values(ColourCase{"HighlightUnchanged", 0x0078D7, 0, 0, 0x0078D7},
                                         ColourCase{"BlackHalfLighter", 0x000000, 50, 0, 0x808080},
                                         ColourCase{"WhiteHalfDarker", 0xFFFFFF, -50, 0, 0x808080},
                                         ColourCase{"RedFullyLighter", 0xFF0000, 100, 0, 0xFFFFFF},
                                         ColourCase{"RedFullyDarker", 0xFF0000, -100, 0, 0x000000},
                                         ColourCase{"RedWithoutSaturation", 0xFF0000, 0, -100, 0x808080},
                                         ColourCase{"ButtonFaceGreyed", 0xF0F0F0, -18, 0, 0xC5C5C5},
                                         ColourCase{"CheckedHighlightSelected", 0x0078D7, 50, -50, 0x90BADA}),
                         [](const testing::TestParamInfo<ColourCase>& info) {
                           // Test names may hold letters and digits only and must be unique, so
                           // the case names have to keep to that.
                           return std::string(info.param.name);
                         });

TEST(IconMenu, SeparatorsMeasureOneByOneAndItems137By50) {
  IconMenu menu(0);
  sswtl::MeasureItem separator;
  separator.separator = true;
  // Nothing has been appended to this menu, so both sizes come from the request alone and not from
  // a stored item.
  menu.MeasureItem(separator);
  EXPECT_EQ(separator.width, 1);
  EXPECT_EQ(separator.height, 1);
  sswtl::MeasureItem item;
  item.itemId = 5;
  menu.MeasureItem(item);
  EXPECT_EQ(item.width, 137);
  EXPECT_EQ(item.height, 50);
}

class IconMenuPicture : public testing::Test {
 protected:
  // Gives rows with these tops: Plain at 0, the separator at 50, Checked at 51 and Grayed at 101.
  // Plain and Grayed carry image 199, Checked carries none.
  void SetUp() override {
    menu_.SetMeasurer(std::make_shared<ui::FixedAdvanceMeasurer>(6, 12));
    menu_.AppendItem(1, "Plain", 199);
    menu_.AppendSeparator();
    menu_.AppendItem(2, "Checked", 0, sswtl::kStateChecked);
    menu_.AppendItem(3, "Grayed", 199, sswtl::kStateGrayed);
  }
  // Drops the top byte, so that comparisons look at red, green and blue alone.
  static std::uint32_t Rgb(std::uint32_t pixel) { return pixel & 0xFFFFFF; }
  IconMenu menu_{0};
};

TEST_F(IconMenuPicture, ItemsStackWithTheirBackgrounds) {
  const ui::Image picture = menu_.Picture();
  ASSERT_EQ(picture.width, 137);
  ASSERT_EQ(picture.height, 50 + 1 + 50 + 50);
  // The icon strip and the text area of an item that is not selected.
  EXPECT_EQ(Rgb(picture.At(52, 25)), 0x3F3F3Fu);
  // Close to the right edge and above the text, so the pixel shows the background and no letter.
  EXPECT_EQ(Rgb(picture.At(130, 3)), 0x232323u);
  // The icon sits at (3, 1), 46 x 46.
  EXPECT_NE(Rgb(picture.At(26, 24)), 0x3F3F3Fu);
  // The greyed item shows no icon.
  EXPECT_EQ(Rgb(picture.At(26, 101 + 24)), 0x3F3F3Fu);
}

TEST_F(IconMenuPicture, SelectedItemIsFramedAndFilled) {
  // The argument is the selected row, counted from 0; without it no row is drawn selected.
  const ui::Image picture = menu_.Picture(0);
  // This and the next point are opposite corners of the frame, one pixel inside the 137 by 50
  // item: 136 - 1 = 135 and 49 - 1 = 48.
  EXPECT_EQ(Rgb(picture.At(1, 1)), 0x777777u);
  EXPECT_EQ(Rgb(picture.At(135, 48)), 0x777777u);
  EXPECT_EQ(Rgb(picture.At(130, 3)), 0x424242u);
  // Selected and not checked: the icon moves one pixel up and left.
  const ui::Image plain = menu_.Picture();
  // The same icon pixel in both pictures: offset (20, 20) from an icon at (2, 0) when selected and
  // at (3, 1) when not.
  EXPECT_EQ(picture.At(2 + 20, 20), plain.At(3 + 20, 21));
}

TEST_F(IconMenuPicture, CheckedItemWithoutIconGetsAFrameAndACheckMark) {
  const ui::Image picture = menu_.Picture();
  // The row begins below the first item and the separator, 50 + 1.
  const int top = 51;
  EXPECT_EQ(Rgb(picture.At(1, top + 10)), IconMenu::kHighlight);
  EXPECT_EQ(Rgb(picture.At(5, top + 5)), AdjustColor(IconMenu::kHighlight, 70, -57));
  // A dark check mark in the frame.
  bool dark = false;
  // One dark pixel in this 30 by 30 area is enough, judged by its lowest byte. The bare icon
  // strip, 0x3F, would count as dark too, so the area has to stay within the lighter filled box.
  for (int y = top + 10; y < top + 40; ++y) {
    for (int x = 10; x < 40; ++x) dark = dark || (Rgb(picture.At(x, y)) & 0xFF) < 0x40;
  }
  EXPECT_TRUE(dark);
}

TEST_F(IconMenuPicture, DefaultItemIsDrawnBold) {
  // Both menus have the same text and no icon, so the default state is the one difference that can
  // change the pixels.
  IconMenu bold(0);
  bold.AppendItem(1, "Plain", 0, sswtl::kStateDefault);
  IconMenu normal(0);
  normal.AppendItem(1, "Plain", 0);
  EXPECT_NE(bold.Picture().pixels, normal.Picture().pixels);
}

// Layouts the toolbar does not know all come with command 0 (greyed): each
// row still shows its own name.
TEST(IconMenu, ItemsSharingACommandIdShowTheirOwnTexts) {
  const auto measurer = std::make_shared<ui::FixedAdvanceMeasurer>(6, 12);
  IconMenu shared(0);
  shared.SetMeasurer(measurer);
  shared.AppendItem(0, "First layout", 0, sswtl::kStateGrayed);
  shared.AppendItem(0, "Other", 0, sswtl::kStateGrayed);
  IconMenu alone(0);
  alone.SetMeasurer(measurer);
  alone.AppendItem(0, "Other", 0, sswtl::kStateGrayed);
  const ui::Image both = shared.Picture();
  const ui::Image second = alone.Picture();
  const int rowHeight = shared.itemHeight();
  ASSERT_EQ(both.height, 2 * rowHeight);
  ASSERT_EQ(second.height, rowHeight);
  int differing = 0;
  for (int y = 0; y < rowHeight; ++y) {
    // Adds one for each pixel in which the second row differs from the same text drawn alone; a
    // row showing the first row's text would leave a count above 0.
    for (int x = 0; x < both.width; ++x) differing += both.At(x, rowHeight + y) != second.At(x, y);
  }
  EXPECT_EQ(differing, 0);
}

// Shown on the screen, the menu is made of the same dark items, the one
// under the pointer drawn selected, and a click chooses.
class IconMenuOnScreen : public xtest::XServerTest {};

// Track holds this thread until a choice is made, so a second thread plays the person. The plain
// rectangle it fills in is read after the join.
TEST_F(IconMenuOnScreen, ShowsItsOwnItemsAndAClickChooses) {
  IconMenu menu(0);
  menu.AppendItem(1, "Plain", 199);
  menu.AppendSeparator();
  menu.AppendItem(2, "Checked", 0, sswtl::kStateChecked);
  const ui::Image expected = menu.Picture();
  plat::Rect placed;
  std::atomic<bool> dark{false}, selected{false};
  std::thread person([&] {
    ui::WindowId window = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!window && std::chrono::steady_clock::now() < deadline) {
      const auto open = ui::OpenMenuWindows();
      if (!open.empty()) window = open[0];
      std::this_thread::sleep_for(2ms);
    }
    if (!window) return;
    placed = ui::WindowRect(window);
    // The layer's frame is 2 pixels wide around the items.
    const auto first = ui::LastPresented(window);
    // The frame shifts everything by 2, so picture point (130, 3) is looked up at (132, 5) in the
    // window.
    dark = first && first->At(2 + 130, 2 + 3) == expected.At(130, 3) &&
           first->At(2 + 52, 2 + 25) == expected.At(52, 25);
    // Height 78 is the middle of the Checked row: 2 for the frame, 51 for the rows above it and 25
    // for half an item.
    Tool({"xdotool", "mousemove", "--window", xtest::Hex(window), "100", std::to_string(2 + 51 + 25)});
    while (!selected && std::chrono::steady_clock::now() < deadline) {
      const auto shown = ui::LastPresented(window);
      // Clicking waits until the row is seen in its selected colour, or until the deadline has
      // passed.
      selected = shown && (shown->At(2 + 130, 2 + 51 + 3) & 0xFFFFFF) == 0x424242u;
      std::this_thread::sleep_for(2ms);
    }
    Tool({"xdotool", "click", "1"});
  });
  EXPECT_EQ(menu.Track(ui::Point{300, 200}), 2);
  person.join();
  // The frame adds 2 on either side, so the window spans 300 to 441 across and 200 to 305 down.
  EXPECT_EQ(placed, (plat::Rect{300, 200, 300 + 137 + 4, 200 + 50 + 1 + 50 + 4}));
  EXPECT_TRUE(dark);
  EXPECT_TRUE(selected);
}

}  // namespace
