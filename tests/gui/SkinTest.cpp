// Skins on real windows under Xvfb: the outline, taking over and handing
// back a window, the button pictures chosen by pointer and press, and
// dragging a window by its face with and without a window manager.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "gui/Skin.h"
#include "gui/SkinTestSupport.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/Resources.h"

namespace {

using plat::Rect;
using sswtl::CSkin;
using namespace skintest;
namespace ui = plat::ui;

// Attaches CSkin to live windows and compares what the X server and the skin report with the very
// resources the skin was built from: outlines through ResourceRegion, pixels through
// LoadBitmapFromResource. The window tests create a window with TopLevel, attach a skin, and let
// RunUntil or Xdo serve messages until the effect shows. CountingHandler stands behind the skin,
// so its counts tell which messages were passed on. ResourceRegion dereferences the parsed result
// directly, so the id must name a valid region.
Region ResourceRegion(int id) {
  const auto bytes = plat::res::Get("BINARY", id);
  return *ui::RegionFromData(bytes.data, bytes.size);
}

struct MissingPart {
  const char* name;
  int region;
  int bitmap;
};
void PrintTo(const MissingPart& c, std::ostream* out) { *out << c.name; }

class SkinMissingPart : public testing::TestWithParam<MissingPart> {};

TEST_P(SkinMissingPart, ThrowsUnableToRetrieveTheSkin) {
  try {
    CSkin skin(GetParam().region, GetParam().bitmap);
    // FAIL records the failure and returns, so the handler below does not see it. An exception of
    // another type leaves the body and is reported by the test framework.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to retrieve the skin.");
  }
}

// Region 140 and picture 312 load in the other tests, so each case has a single bad part. In the
// last one, 312 exists as a picture but cannot serve as the outline.
INSTANTIATE_TEST_SUITE_P(Cases, SkinMissingPart,
                         testing::Values(MissingPart{"NoPicture", 140, 9999},
                                         MissingPart{"NoRegion", 9999, 312},
                                         MissingPart{"PictureIdIsNoRegion", 312, 312}),
                         [](const testing::TestParamInfo<MissingPart>& info) {
                           return std::string(info.param.name);
                         });

class SkinTest : public SkinXTest {};

TEST_F(SkinTest, AttachShapesTheWindowAndPaintsTheFaceDetachGivesEverythingBack) {
  CountingHandler own;
  const auto window = TopLevel(own, Rect{100, 100, 280, 270});
  CSkin skin(140, 312);
  ASSERT_TRUE(skin.Attach(window));
  EXPECT_EQ(CSkin::FromWindow(window), &skin);
  EXPECT_EQ(Coverage(ui::WindowShape(window)), Coverage(ResourceRegion(140)));
  // The face is presented only once messages are served, so the pixels cannot be read straight
  // after Attach.
  ASSERT_TRUE(xtest::RunUntil([&] { return ui::LastPresented(window) != nullptr; }));
  const auto face = LoadBitmapFromResource(312, "PNG", 0);
  const auto shown = ui::LastPresented(window);
  ASSERT_EQ(shown->width, 180);
  // Inside the outline the face shows as drawn (opaque there).
  EXPECT_EQ(shown->At(90, 85), face->At(90, 85) | 0xFF000000);
  // The window's own handler still gets what the skin does not take.
  ui::Message other;
  other.id = ui::kMsgUser + 7;
  ui::Send(window, std::move(other));
  // The count starts at 0 before the window exists, so exactly 1 also shows that no other
  // non-paint message has reached the handler.
  EXPECT_EQ(own.others, 1);
  EXPECT_EQ(own.paints, 0);

  EXPECT_TRUE(skin.Detach());
  EXPECT_FALSE(skin.IsAttached());
  EXPECT_EQ(CSkin::FromWindow(window), nullptr);
  // The shape is in window coordinates: the 180 by 170 window is a full rectangle again, wherever
  // it stands on the screen.
  EXPECT_EQ(ui::WindowShape(window), (Region{Rect{0, 0, 180, 170}}));
  // Its own handler paints again (the detach invalidated it).
  ASSERT_TRUE(xtest::RunUntil([&] { return own.paints > 0; }));
  // The window refers to a handler on this stack frame, so it is destroyed before the handler goes
  // out of scope.
  ui::Destroy(window);
}

TEST_F(SkinTest, SecondAttachLeavesTheFirstWindow) {
  CountingHandler first, second;
  const auto a = TopLevel(first, Rect{0, 0, 180, 170});
  const auto b = TopLevel(second, Rect{300, 0, 480, 170});
  CSkin skin(140, 312);
  ASSERT_TRUE(skin.Attach(a));
  ASSERT_TRUE(skin.Attach(b));
  // One skin serves one window at a time: attaching to b releases a and gives it back its full
  // rectangle.
  EXPECT_EQ(CSkin::FromWindow(a), nullptr);
  EXPECT_EQ(CSkin::FromWindow(b), &skin);
  EXPECT_EQ(ui::WindowShape(a), (Region{Rect{0, 0, 180, 170}}));
  EXPECT_EQ(Coverage(ui::WindowShape(b)), Coverage(ResourceRegion(140)));
  // SetMarked does not echo its argument: the same true gives true while attached and false after
  // Detach.
  EXPECT_FALSE(skin.SetMarked(true) == false);
  skin.Detach();
  EXPECT_FALSE(skin.SetMarked(true));
  ui::Destroy(a);
  ui::Destroy(b);
}

TEST_F(SkinTest, AttachToAWindowThatIsGoneFails) {
  CSkin skin(140, 312);
  EXPECT_FALSE(skin.Attach(0x7FFFFFF));
  EXPECT_FALSE(skin.IsAttached());
}

// Which picture a button skin draws for a pointer position and state.
struct PairCase {
  const char* name;
  bool move;  // a pointer move at (x, y) was seen
  int x, y;
  unsigned state;
  int expectedBitmap;
};
void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

// SkinXTest already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class ButtonSkinPair : public SkinXTest, public testing::WithParamInterface<PairCase> {};

TEST_P(ButtonSkinPair, DrawsTheFittingPicture) {
  const PairCase& c = GetParam();
  CountingHandler own;
  const auto window = TopLevel(own, Rect{10, 10, 150, 33});
  // Three pairs of outline and picture share outline 319: picture 313 at rest, 314 under the
  // pointer, 315 pushed.
  CSkin skin(319, 313, 319, 314, 319, 315);
  ASSERT_TRUE(skin.Attach(window, 1));
  if (c.move) {
    ui::Message move;
    move.id = ui::kMsgMouseMove;
    move.lparam = ui::PackPoint(c.x, c.y);
    ui::Send(window, std::move(move));
  }
  ui::Image canvas(140, 23);
  sswtl::DrawItem item;
  item.controlId = 1;
  item.item = window;
  item.rect = Rect{0, 0, 140, 23};
  item.state = c.state;
  item.canvas = &canvas;
  // Called directly with a canvas of the button's size, so the outcome does not depend on when a
  // paint arrives.
  skin.DrawButton(item);
  const auto expected = LoadBitmapFromResource(c.expectedBitmap, "PNG", 0);
  EXPECT_EQ(canvas.At(70, 11), expected->At(70, 11));
  // Outside the outline nothing is drawn.
  EXPECT_EQ(canvas.At(0, 0), 0u);
  // A draw ends the hover; the next move arms it again.
  EXPECT_FALSE(skin.IsHovering());
  ui::Destroy(window);
}

// The button is 140 by 23, so x = 0 is its first column and y = 23 is one past its last row; both
// draw the resting picture. Pushed wins over hover when both apply.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtonSkinPair,
    testing::Values(PairCase{"NoPointer", false, 0, 0, 0, 313},
                    PairCase{"PointerInside", true, 70, 11, 0, 314},
                    PairCase{"PointerOnTheLeftEdge", true, 0, 11, 0, 313},
                    PairCase{"PointerOnTheBottomEdge", true, 70, 23, 0, 313},
                    PairCase{"PushedWithoutPointer", false, 0, 0, sswtl::kStateSelected, 315},
                    PairCase{"PushedWithPointerInside", true, 70, 11, sswtl::kStateSelected, 315}),
    [](const testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST_F(SkinTest, PointerLeavingAButtonRedrawsItWithoutHover) {
  CountingHandler own;
  const auto window = TopLevel(own, Rect{10, 10, 150, 33});
  CSkin skin(319, 313, 319, 314, 319, 315);
  ASSERT_TRUE(skin.Attach(window, 1));
  ASSERT_TRUE(xtest::RunUntil([&] { return own.paints >= 1 && ui::IsVisible(window); }));
  // Showing the window may paint it more than once, so the later steps count from here: one paint
  // for entering, one more for leaving.
  const int before = own.paints;
  // Entering arms the tracking and asks for a paint, which the window's
  // own handler gets (in a dialog: the owner's draw with the hover pair).
  ASSERT_TRUE(Xdo({"mousemove", "--window", xtest::Hex(window), "70", "11"},
                  [&] { return skin.IsHovering() && own.paints == before + 1; }));
  ASSERT_TRUE(Xdo({"mousemove", "600", "600"}, [&] { return own.paints == before + 2; }));
  EXPECT_FALSE(skin.IsHovering());
  ui::Destroy(window);
}

class SkinDragTest : public SkinXTest {
 protected:
  explicit SkinDragTest(testsupport::XvfbServer::Options options = {}) : SkinXTest(options) {}

  // The press at (290, 285) is at the middle of the face, 90 and 85 pixels in. The pointer ends at
  // (390, 345), 100 to the right and 60 down, so the window goes from (200, 200) to (300, 260).
  void DragFace() {
    CountingHandler own;
    const auto window = TopLevel(own, Rect{200, 200, 380, 370});
    CSkin skin(140, 312);
    ASSERT_TRUE(skin.Attach(window));
    ASSERT_TRUE(xtest::RunUntil([&] { return ui::IsVisible(window) && ui::WindowRect(window).left == 200; }));
    ASSERT_TRUE(Xdo({"mousemove", "290", "285", "mousedown", "1"}));
    // Waiting until the window has moved at all makes sure the drag is under way before the button
    // is released; the final position is checked only after the last step.
    ASSERT_TRUE(Xdo({"mousemove", "340", "315"}, [&] { return ui::WindowRect(window).left != 200; }));
    ASSERT_TRUE(
        Xdo({"mousemove", "390", "345", "mouseup", "1"}, [&] { return ui::WindowRect(window).left == 300; }));
    EXPECT_EQ(ui::WindowRect(window).top, 260);
    ui::Destroy(window);
  }
};

TEST_F(SkinDragTest, PressingTheFaceDragsTheWindowWithoutAWindowManager) { DragFace(); }

// Only the server options differ, so a drag run by the window manager has to end on the same
// pixels as one without it.
class SkinDragUnderOpenboxTest : public SkinDragTest {
 protected:
  SkinDragUnderOpenboxTest() : SkinDragTest(xtest::WithOpenbox()) {}
};

TEST_F(SkinDragUnderOpenboxTest, PressingTheFaceLetsTheWindowManagerDragTheWindow) { DragFace(); }

}  // namespace
