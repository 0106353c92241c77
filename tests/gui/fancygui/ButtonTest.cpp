// Picture buttons on a test bar: their states under hover, press and
// release, the background patch for picture id 0 and the cross-fade, on a
// private Xvfb with mouse messages sent by the test and the kit's timers on
// a clock the test moves.

#include "gui/fancygui/Button.h"

#include <gtest/gtest.h>

#include "gui/fancygui/FakeHostTimers.h"
#include "gui/fancygui/TestBar.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using fancytest::FakeClock;
using fancytest::TestBar;
using WTL::FancyGui;
using Button = WTL::FancyGui::Button;

// Drives three buttons through the bar's own message handling, then reads back their state and the
// pixels presented. SetUp creates and shows the bar, Mouse and its helpers deliver messages
// straight to the window, and the fake clock runs the fade timer, so results can be checked as
// soon as a call returns. Both stop buttons use these pictures, the second being the hover one;
// the third button has picture id 0 for its normal state.
constexpr int kStop[] = {185, 184, 183, 185};

class ButtonTest : public xtest::XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    bar_ = std::make_unique<TestBar>(clock_.Factory(), [this](TestBar& bar, auto& children) {
      left_ = std::make_shared<Button>(&bar, kStop[0], kStop[1], kStop[2], kStop[3], 9, 0, fancytest::kShownList);
      right_ = std::make_shared<Button>(&bar, kStop[0], kStop[1], kStop[2], kStop[3], 60, 0, fancytest::kShownList);
      patched_ = std::make_shared<Button>(&bar, 0, 191, 190, 0, 269, 0, fancytest::kShownList);
      children.push_back(left_);
      children.push_back(right_);
      children.push_back(patched_);
    });
    ASSERT_NE(bar_->Create(), 0u);
    // State 0 has to come first: a bar taken straight to state 1 is composed, but its window stays
    // invisible.
    bar_->SetState(0);
    bar_->SetState(1);
  }
  void TearDown() override {
    // The buttons were given a pointer to the bar, so the test lets go of them first; the bar then
    // goes while its X server still runs.
    left_.reset();
    right_.reset();
    patched_.reset();
    bar_.reset();
    XServerTest::TearDown();
  }
  void Mouse(std::uint32_t id, int x, int y) {
    plat::ui::Message m;
    m.id = id;
    m.lparam = plat::ui::PackPoint(x, y);
    plat::ui::Send(bar_->window(), std::move(m));
  }
  void Move(int x, int y) { Mouse(plat::ui::kMsgMouseMove, x, y); }
  void Leave() { Mouse(plat::ui::kMsgMouseLeave, 0, 0); }
  // The presented pixel at a point of the bar.
  std::uint32_t Shown(int x, int y) { return plat::ui::LastPresented(bar_->window())->At(x, y); }

  // Declared before bar_ so that it outlives it: the bar's timers erase their entries from this
  // clock when they are destroyed.
  FakeClock clock_;
  std::unique_ptr<TestBar> bar_;
  std::shared_ptr<Button> left_, right_, patched_;
};

TEST_F(ButtonTest, StatesFollowHoverPressAndRelease) {
  EXPECT_EQ(left_->GetCurrent(), Button::kNormal);
  Move(20, 20);
  EXPECT_EQ(left_->GetCurrent(), Button::kHover);
  Move(70, 20);
  EXPECT_EQ(left_->GetCurrent(), Button::kNormal);
  EXPECT_EQ(right_->GetCurrent(), Button::kHover);
  Mouse(plat::ui::kMsgLButtonDown, 70, 20);
  EXPECT_EQ(right_->GetCurrent(), Button::kPressed);
  Mouse(plat::ui::kMsgLButtonUp, 70, 20);
  // A release over the button itself ends in normal, not hover, although the mouse is still there.
  EXPECT_EQ(right_->GetCurrent(), Button::kNormal);

  // Released over the other button: back to normal, the other one hovered.
  Mouse(plat::ui::kMsgLButtonDown, 70, 20);
  Move(20, 20);
  EXPECT_EQ(right_->GetCurrent(), Button::kPressed);
  Mouse(plat::ui::kMsgLButtonUp, 20, 20);
  EXPECT_EQ(right_->GetCurrent(), Button::kNormal);
  EXPECT_EQ(left_->GetCurrent(), Button::kHover);
}

TEST_F(ButtonTest, LeavingTheWindowKeepsHoverButResetsPressed) {
  Move(20, 20);
  Leave();
  EXPECT_EQ(left_->GetCurrent(), Button::kHover);
  // The presented bar shows the hover picture there.
  const Bitmap hover = *LoadBitmapFromResource(kStop[1], "PNG", 0);
  // The button stands at x 9, y 0, so bar point (14, 18) is pixel (5, 18) of the picture.
  EXPECT_EQ(Shown(9 + 5, 18), hover.At(5, 18));

  Move(20, 20);
  Mouse(plat::ui::kMsgLButtonDown, 20, 20);
  Leave();
  EXPECT_EQ(left_->GetCurrent(), Button::kNormal);
}

TEST_F(ButtonTest, PictureIdZeroShowsTheBackgroundUnderTheButton) {
  const Bitmap* patch = patched_->GetImages()[0];
  ASSERT_NE(patch, nullptr);
  ASSERT_EQ(patch->width, 178);
  const Bitmap& background = bar_->Background();
  for (int y = 0; y < patch->height; ++y) {
    // The button starts at x 269, so the 178 columns of the patch are background columns 269 to
    // 446.
    for (int x = 0; x < patch->width; ++x) ASSERT_EQ(patch->At(x, y), background.At(269 + x, y)) << x << "," << y;
  }
  EXPECT_EQ(Shown(269 + 90, 20), background.At(269 + 90, 20));
}

TEST_F(ButtonTest, AHandlerComposesOnceWhateverChanged) {
  Move(20, 20);
  // Counted after the first move, so that only the message taking the hover from left_ to right_
  // is measured.
  const auto before = bar_->CompositionCount();
  Move(70, 20);  // two buttons change their look
  EXPECT_EQ(bar_->CompositionCount(), before + 1);
}

TEST_F(ButtonTest, InstantHoverChangesAtOnceAndNoFadeTimerRuns) {
  Move(20, 20);
  Move(70, 20);
  EXPECT_FALSE(clock_.Running(bar_->window(), FancyGui::kFadeTimer));
}

TEST_F(ButtonTest, WithoutInstantAHoverChangeTakesTenCompositions) {
  left_->instant = false;
  const auto before = bar_->CompositionCount();
  Move(20, 20);
  EXPECT_EQ(clock_.Period(bar_->window(), FancyGui::kFadeTimer), 20ms);
  int ticks = 0;
  while (left_->GetCurrent() != Button::kHover && ticks < 50) {
    clock_.Advance(20ms);
    ++ticks;
  }
  EXPECT_EQ(left_->GetCurrent(), Button::kHover);
  // The move composes the first step itself and nine ticks compose the rest.
  EXPECT_EQ(bar_->CompositionCount() - before, 10u);
  clock_.Advance(20ms);
  EXPECT_FALSE(clock_.Running(bar_->window(), FancyGui::kFadeTimer));

}

TEST_F(ButtonTest, AFadeTurnedRoundContinuesFromTheStepReached) {
  left_->instant = false;
  Move(20, 20);
  clock_.Advance(4 * 20ms);
  ASSERT_EQ(left_->fade.count, 5);
  Move(200, 100);  // leaves half way: back towards normal from step 5
  // Five of ten steps were done, so five lead back; the move composes one of them at once, hence
  // 6, and four ticks reach 10. The target is 2 on the way back and 0 once the fade is over.
  EXPECT_EQ(left_->fade.target, 2);
  EXPECT_EQ(left_->fade.count, 6);
  clock_.Advance(4 * 20ms);
  EXPECT_EQ(left_->fade.target, 0);
  EXPECT_EQ(left_->GetCurrent(), Button::kNormal);
}

}  // namespace
