// The video toolbars' rules: controls shown per camera state, slots, the
// scene layouts and the scheme timer's cap.

#include "gui/VideoToolbarLayout.h"

#include <gtest/gtest.h>

namespace {

using namespace sswtl::video;

// One row of the table: a camera state and the buttons that must follow from it. The name becomes
// part of the test's name, so it must be unique and use letters and digits without spaces.
struct ButtonsCase {
  const char* name;
  CameraState state;
  UndockedButtons expected;
};
// GoogleTest finds this by argument lookup and prints the row's name in messages; without it a
// failure would show the struct's raw bytes.
void PrintTo(const ButtonsCase& c, std::ostream* out) { *out << c.name; }

// settings, noCamera, cameraOff, startShown, startEnabled, cameraOn, stop
const ButtonsCase kButtonsCases[] = {
    {"NoCameraAllowedIdle", {0, false, false, true}, {true, true, false, true, false, false, false}},
    {"TwoCamerasAllowedIdle", {2, false, false, true}, {true, false, true, true, true, false, false}},
    {"TwoCamerasStreaming", {2, true, true, true}, {true, false, false, false, true, true, true}},
    // Streaming that this conference did not start still reads "Camera Off".
    {"StreamingNotStartedHere", {1, true, false, true}, {true, false, true, false, true, true, true}},
    // What a missing video controller's zero answers give.
    {"NotAllowed", {0, false, false, false}, {false, true, false, false, false, false, false}},
};

class UndockedButtonsTest : public ::testing::TestWithParam<ButtonsCase> {};

// Compares field by field, so a failure names the button that is wrong and not just the row.
TEST_P(UndockedButtonsTest, FollowTheCameraState) {
  const UndockedButtons got = UndockedButtonsFor(GetParam().state);
  const UndockedButtons& want = GetParam().expected;
  EXPECT_EQ(want.settings, got.settings);
  EXPECT_EQ(want.noCamera, got.noCamera);
  EXPECT_EQ(want.cameraOff, got.cameraOff);
  EXPECT_EQ(want.startShown, got.startShown);
  EXPECT_EQ(want.startEnabled, got.startEnabled);
  EXPECT_EQ(want.cameraOn, got.cameraOn);
  EXPECT_EQ(want.stop, got.stop);
}

INSTANTIATE_TEST_SUITE_P(States, UndockedButtonsTest, ::testing::ValuesIn(kButtonsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DockedButtonsTest, StreamingSwapsStripAndButton) {
  const DockedButtons on = DockedButtonsFor(true);
  EXPECT_TRUE(on.onStrip && on.stop && !on.offStrip && !on.start);
  const DockedButtons off = DockedButtonsFor(false);
  EXPECT_TRUE(!off.onStrip && !off.stop && off.offStrip && off.start);
}

// Returns -1 for an id that is not placed, because 0 is a real position: the no-camera label
// starts there. With a repeated id the first one counts.
int LeftOf(const std::vector<Placement>& placements, int id) {
  for (const auto& p : placements)
    if (p.id == id) return p.rect.left;
  return -1;
}

// The second argument true leaves the dock button out, hence its -1. Start and stop share the
// place at 120, since no state in the table above shows both.
TEST(UndockedPlacementTest, SlotsWithoutTheDockButton) {
  const auto p = UndockedPlacements(280, true);
  EXPECT_EQ(60, LeftOf(p, kUndockedSettings));
  EXPECT_EQ(120, LeftOf(p, kUndockedStart));
  EXPECT_EQ(120, LeftOf(p, kUndockedStop));
  EXPECT_EQ(180, LeftOf(p, kUndockedLayout));
  EXPECT_EQ(-1, LeftOf(p, kUndockedDock));
  EXPECT_EQ(0, LeftOf(p, kLabelNoCamera));
  // From 19 to 59 are 40 rows, the height of a button's picture.
  EXPECT_EQ(19, SlotRect(280, 2).top);
  EXPECT_EQ(59, SlotRect(280, 2).bottom);
  EXPECT_EQ(280, StripRect(280).right);
}

// Every button moves by one step of 60: settings from 60 to 0, start from 120 to 60, layout from
// 180 to 120. That frees 180 for the dock button.
TEST(UndockedPlacementTest, TheDockButtonMovesEverySlotOneLeft) {
  const auto p = UndockedPlacements(280, false);
  EXPECT_EQ(0, LeftOf(p, kUndockedSettings));
  EXPECT_EQ(60, LeftOf(p, kUndockedStart));
  EXPECT_EQ(120, LeftOf(p, kUndockedLayout));
  EXPECT_EQ(180, LeftOf(p, kUndockedDock));
}

// A name outside the table gives 0 and a command outside it gives an empty name, so callers can
// test for "no such layout". 32804 is the first number past the three commands.
TEST(SceneLayoutTest, TableIgnoresCaseAndKnowsOnlyItsThree) {
  EXPECT_EQ(32803, GetSceneLayoutCommand("one main + FILMSTRIP"));
  EXPECT_EQ(274, GetSceneLayoutIcon("Two Main + Filmstrip"));
  EXPECT_EQ("All Same Size", GetSceneLayoutName(32801));
  EXPECT_EQ(0, GetSceneLayoutCommand("Gallery"));
  EXPECT_EQ(0, GetSceneLayoutIcon("Gallery"));
  EXPECT_EQ("", GetSceneLayoutName(32804));
}

// The current layout decides the button's three faces and is itself left out of the menu, so three
// schemes give two rows.
TEST(SceneLayoutTest, CurrentOneMainPicksItsPicturesAndTheMenuListsTheOthers) {
  SchemeMap schemes{{"All Same Size", false}, {"One Main + Filmstrip", true}, {"Two Main + Filmstrip", false}};
  const auto pictures = LayoutButtonPictures(schemes);
  ASSERT_TRUE(pictures);
  EXPECT_EQ(283, pictures->normal);
  EXPECT_EQ(281, pictures->pressed);
  EXPECT_EQ(282, pictures->hover);

  const auto rows = LayoutMenuRows(schemes);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("All Same Size", rows[0].name);
  EXPECT_EQ(32801, rows[0].command);
  EXPECT_EQ(271, rows[0].icon);
  EXPECT_EQ("Two Main + Filmstrip", rows[1].name);
}

// A shortened name is enough to mark a scheme: "Two Main" finds "Two Main + Filmstrip" and clears
// the earlier mark, which moves the normal face from 277 to 280. A name that matches nothing
// leaves no scheme current, and then there are no pictures to return.
TEST(SceneLayoutTest, MarkingAndPicturesOfOtherSchemes) {
  SchemeMap schemes{{"All Same Size", true}, {"Two Main + Filmstrip", false}};
  EXPECT_EQ(277, LayoutButtonPictures(schemes)->normal);
  MarkCurrentScheme(schemes, "Two Main");
  EXPECT_FALSE(schemes["All Same Size"]);
  EXPECT_EQ(280, LayoutButtonPictures(schemes)->normal);
  MarkCurrentScheme(schemes, "nothing like it");
  EXPECT_FALSE(LayoutButtonPictures(schemes));
}

// Delays up to the cap pass unchanged, 0 included: 500 stays 500 while 5000 becomes 2000.
TEST(SchemeTimerTest, DelayIsCappedAtTwoSeconds) {
  EXPECT_EQ(2000, SchemeUpdateDelay(5000));
  EXPECT_EQ(500, SchemeUpdateDelay(500));
  EXPECT_EQ(0, SchemeUpdateDelay(0));
}

}  // namespace
