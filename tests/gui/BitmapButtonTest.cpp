// Picture buttons and labels under Xvfb, driven by a real pointer (xdotool).

#include <gtest/gtest.h>

#include "gui/BitmapButton.h"
#include "gui/BitmapText.h"
#include "gui/SkinTestSupport.h"

namespace {

using plat::Rect;
using namespace skintest;
namespace ui = plat::ui;

// A parent with a face of its own that notes the clicks of its buttons.
struct Parent : CountingHandler {
  // Ids of the clicked buttons in the order their commands came; the tests create each button with
  // id 7, so one click leaves {7}.
  std::vector<int> commands;
  // A command is answered here and goes no further, while a paint is presented first and then
  // still handed to CountingHandler, so `paints` goes on counting.
  std::optional<std::intptr_t> OnMessage(ui::WindowId window, ui::Message& m) override {
    if (m.id == sswtl::kMsgCommand) {
      commands.push_back(static_cast<int>(m.wparam));
      return 0;
    }
    if (m.id == ui::kMsgPaint) {
      // The image is as large as the window, 100..300 by 100..200, and opaque, so its colour can
      // be recognised through a see-through button.
      ui::PresentInPlace(window, ui::Image(200, 100, 0xFF336699));
    }
    return CountingHandler::OnMessage(window, m);
  }
};

class BitmapButtonTest : public SkinXTest {
 protected:
  void SetUp() override {
    SkinXTest::SetUp();
    parentWindow_ = TopLevel(parent_, Rect{100, 100, 300, 200});
    // The parent must have presented its face once before a test puts a button on it.
    ASSERT_TRUE(xtest::RunUntil([&] { return ui::LastPresented(parentWindow_) != nullptr; }));
  }
  void TearDown() override {
    // The child goes before its parent, and both go before the base class tears down.
    button_.DestroyWindow();
    ui::Destroy(parentWindow_);
    SkinXTest::TearDown();
  }

  // A pixel of the picture's field (beside the symbol) as the button shows it.
  static std::uint32_t Shown(int id, std::uint32_t background) {
    // The alpha is forced to FF because only the colour is compared, and Centre() is held against
    // this value.
    return LoadBitmapFromResource(id, "PNG", background)->At(4, 18) | 0xFF000000;
  }
  // Reads the same pixel as Shown(), at column 4 and half the button's height of 36. It gives 0
  // until something has been presented, which never equals a Shown() value, so waiting on a
  // comparison also waits for the first paint.
  std::uint32_t Centre() const {
    auto shown = ui::LastPresented(button_.window());
    return shown ? shown->At(4, 18) : 0;
  }

  Parent parent_;
  ui::WindowId parentWindow_ = 0;
  sswtl::CAtlBitmapButton button_;
};

// A background other than 0 keeps the button opaque; the see-through test passes 0 instead.
constexpr std::uint32_t kDark = 0xFF202020;

TEST_F(BitmapButtonTest, DraggingOutShowsRaisedBackShowsPushedAndReleasingOutsideClicksNothing) {
  ASSERT_TRUE(button_.Create(parentWindow_, Rect{20, 20, 60, 56}, "", 7));
  // The ids stand for the normal, pushed, hover and disabled pictures, in that order; 0 gives no
  // disabled picture.
  button_.SetBitmaps(185, 183, 184, 0, kDark);
  const std::string id = xtest::Hex(button_.window());
  ASSERT_TRUE(
      Xdo({"mousemove", "--window", id, "20", "18", "mousedown", "1"}, [&] { return button_.IsPushed(); }));
  ASSERT_TRUE(xtest::RunUntil([&] { return Centre() == Shown(183, kDark); }));
  // Screen coordinates: the button covers 120..160 by 120..156, so 250,180 lies outside it but
  // still over the parent.
  ASSERT_TRUE(Xdo({"mousemove", "250", "180"}, [&] { return !button_.IsPushed(); }));
  ASSERT_TRUE(xtest::RunUntil([&] { return Centre() != Shown(183, kDark); }));
  ASSERT_TRUE(Xdo({"mousemove", "--window", id, "20", "18"}, [&] { return button_.IsPushed(); }));
  // The end of the capture shows that the button has handled the release; IsPushed() is already
  // false once the pointer is out and would prove nothing.
  ASSERT_TRUE(Xdo({"mousemove", "250", "180", "mouseup", "1"}, [&] { return !button_.HasCapture(); }));
  EXPECT_FALSE(button_.IsPushed());
  // A click afterwards arrives, so anything queued before it would have too.
  ASSERT_TRUE(Xdo({"mousemove", "--window", id, "20", "18", "click", "1"},
                  [&] { return !parent_.commands.empty(); }));
  // Had the release outside counted as a click, the list would hold 7 twice.
  EXPECT_EQ(parent_.commands, std::vector<int>{7});
}

TEST_F(BitmapButtonTest, HoverShowsTheHoverPicture) {
  ASSERT_TRUE(button_.Create(parentWindow_, Rect{20, 20, 60, 56}, "", 7));
  button_.SetBitmaps(185, 183, 184, 0, kDark);
  // Waiting for the normal picture first ties the change to 184 to the pointer's arrival.
  ASSERT_TRUE(xtest::RunUntil([&] { return Centre() == Shown(185, kDark); }));
  ASSERT_TRUE(Xdo({"mousemove", "--window", xtest::Hex(button_.window()), "20", "18"},
                  [&] { return Centre() == Shown(184, kDark); }));
  ASSERT_TRUE(Xdo({"mousemove", "250", "180"}, [&] { return Centre() == Shown(185, kDark); }));
}

TEST_F(BitmapButtonTest, DisabledWithoutADisabledPictureShowsTheNormalPicture) {
  ASSERT_TRUE(button_.Create(parentWindow_, Rect{20, 20, 60, 56}, "", 7));
  button_.SetBitmaps(185, 183, 184, 0, kDark);
  button_.Enable(false);
  // Picture 185 may already be showing from before the button was disabled, so the colour alone
  // proves nothing; the second paint is asked for as well.
  ASSERT_TRUE(xtest::RunUntil([&] { return button_.paintCount() >= 2 && Centre() == Shown(185, kDark); }));
  // And takes no press.
  ASSERT_TRUE(Xdo({"mousemove", "--window", xtest::Hex(button_.window()), "20", "18", "click", "1"}));
  EXPECT_FALSE(button_.IsPushed());
}

TEST_F(BitmapButtonTest, DisabledWithADisabledPictureShowsIt) {
  ASSERT_TRUE(button_.Create(parentWindow_, Rect{20, 20, 60, 56}, "", 7));
  button_.SetBitmaps(185, 183, 184, 200, kDark);
  button_.Enable(false);
  ASSERT_TRUE(xtest::RunUntil([&] { return Centre() == Shown(200, kDark); }));
}

TEST_F(BitmapButtonTest, MissingPicturesFillWithTheButtonFace) {
  ASSERT_TRUE(button_.Create(parentWindow_, Rect{20, 20, 60, 56}, "", 7));
  button_.SetBitmaps(9991, 9992, 9993, 0, kDark);
  // The fill is kButtonFace, not the kDark background passed along with the ids.
  ASSERT_TRUE(
      xtest::RunUntil([&] { return Centre() == (0xFF000000 | sswtl::CAtlBitmapButton::kButtonFace); }));
}

TEST_F(BitmapButtonTest, SeeThroughButtonRepaintsTheParentBeneathOnEveryHoverChange) {
  ASSERT_TRUE(button_.Create(parentWindow_, Rect{20, 20, 60, 56}, "", 7));
  button_.SetBitmaps(185, 183, 184, 0, 0);
  ASSERT_TRUE(button_.IsTransparent());
  // Lets the first paints settle, the parent's own and the one the button causes, so that `before`
  // is a steady base for the exact counts below.
  ASSERT_TRUE(xtest::RunUntil([&] { return button_.paintCount() >= 1 && parent_.paints >= 2; }));
  const int before = parent_.paints;
  // The transparent corner shows the parent's face.
  EXPECT_EQ(ui::LastPresented(button_.window())->At(0, 0), 0xFF336699u);
  ASSERT_TRUE(Xdo({"mousemove", "--window", xtest::Hex(button_.window()), "20", "18"},
                  [&] { return button_.IsHovering() && parent_.paints == before + 1; }));
  ASSERT_TRUE(Xdo({"mousemove", "250", "180"},
                  [&] { return !button_.IsHovering() && parent_.paints == before + 2; }));
}

class BitmapTextTest : public SkinXTest {};

TEST_F(BitmapTextTest, EmptyTextDrawsNothingAndTextIsCentred) {
  Parent parent;
  const auto window = TopLevel(parent, Rect{100, 100, 300, 200});
  sswtl::CAtlBitmapText label;
  ASSERT_TRUE(label.Create(window, Rect{10, 10, 110, 30}, "", 5));
  // Fixed character sizes make the expected rectangle independent of the installed fonts.
  label.SetMeasurer(std::make_shared<ui::FixedAdvanceMeasurer>(6, 12));
  label.SetText(0xFFFFFF, "", 100, 20);
  // Posted after the label's paint: once it arrives the paint was done.
  CountingHandler sentinel;
  // That nothing is drawn can't be waited for directly, so a second window gets a paint message
  // queued behind the label's.
  const auto marker = ui::Create(&sentinel);
  ui::Message mark;
  mark.id = ui::kMsgPaint;
  ui::Post(marker, std::move(mark));
  ASSERT_TRUE(xtest::RunUntil([&] { return sentinel.paints == 1; }));
  EXPECT_EQ(ui::LastPresented(label.window()), nullptr);
  EXPECT_TRUE(label.lastTextRect().Empty());

  // The text is 36 wide, so left is (100 - 36) / 2 = 32 and right 68; top is (20 - 12) / 2 = 4 and
  // bottom 16. The rectangle counts from the label's own corner, not the parent's.
  label.SetText(0xFFFFFF, "Docked", 100, 20);
  ASSERT_TRUE(xtest::RunUntil([&] { return ui::LastPresented(label.window()) != nullptr; }));
  // Six characters of 6 pixels, 12 high, centred in 100 x 20.
  EXPECT_EQ(label.lastTextRect(), (Rect{32, 4, 68, 16}));
  ui::Destroy(marker);
  ui::Destroy(window);
}

TEST(BitmapTextFont, SmallerPointsAboveNinetySixDotsPerInch) {
  // At 72 points to the inch, 8 points are about 10.7 pixels at 96 dots and 6.8 points about 11.3
  // at 120, so the text still grows a little in pixels.
  EXPECT_EQ(sswtl::CAtlBitmapText::PointSize(96), 8.0);
  EXPECT_EQ(sswtl::CAtlBitmapText::PointSize(120), 6.8);
}

}  // namespace
