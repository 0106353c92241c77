// The host window's state machine (states, auto-hide, slide, expanded strip),
// its input dispatch and its presentation, on a private Xvfb with the kit's
// timers on a clock the test moves and mouse messages sent by the test.

#include "gui/fancygui/FancyGui.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/XTestSupport.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "gui/fancygui/TestBar.h"

namespace {

using namespace std::chrono_literals;
using fancytest::FakeClock;
using fancytest::LoggingWidget;
using fancytest::TestBar;
using WTL::FancyGui;

// Checks the bar from outside: a test sends window messages or advances the fake clock, then reads
// the slide state, the running timers and the last presented picture. FancyGuiTest has a bar
// without widgets, so what is presented can be compared with the bare background. DispatchTest
// adds widgets that write each event they get to the shared log_, which Take reads and empties.
// The array here is what hides a widget in those tests; it is not the slide state
// FancyGui::kHidden.
constexpr int kHidden[] = {3, 3, 3, 3, 0};

void SendMouse(plat::ui::WindowId window, std::uint32_t id, int x, int y) {
  plat::ui::Message m;
  m.id = id;
  m.lparam = plat::ui::PackPoint(x, y);
  plat::ui::Send(window, std::move(m));
}

void SendLeave(plat::ui::WindowId window) {
  plat::ui::Message m;
  m.id = plat::ui::kMsgMouseLeave;
  plat::ui::Send(window, std::move(m));
}

class FancyGuiTest : public xtest::XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    bar_ = std::make_unique<TestBar>(clock_.Factory(), [this](TestBar& bar, auto& children) {
      // make_ is read when the bar asks for its widgets, not when the bar is constructed, so a
      // derived fixture can still set it after this SetUp, provided it does so before Create.
      if (make_) make_(bar, children);
    });
  }
  void TearDown() override {
    // Members are destroyed in reverse order, log_ before bar_. Resetting the bar here makes its
    // widgets go while the log they write to and the X server still exist.
    bar_.reset();
    XServerTest::TearDown();
  }

  // The bar made and shown (state 0 first, as its owner does).
  void CreateShown() {
    ASSERT_NE(bar_->Create(), 0u);
    bar_->SetState(0);
    bar_->SetState(1);
  }
  plat::ui::WindowId Window() const { return bar_->window(); }
  bool Running(int id) const { return clock_.Running(Window(), id); }
  std::chrono::milliseconds Period(int id) const { return clock_.Period(Window(), id); }
  int PresentedHeight() const {
    auto shown = plat::ui::LastPresented(Window());
    return shown ? shown->height : -1;
  }
  // The presented picture starts at that row of the background.
  bool PresentedFromRow(int row) const {
    auto shown = plat::ui::LastPresented(Window());
    if (!shown) return false;
    const Bitmap& background = bar_->Background();
    for (int y = 0; y < shown->height; ++y) {
      for (int x = 0; x < shown->width; ++x) {
        if (shown->At(x, y) != background.At(x, y + row)) return false;
      }
    }
    return true;
  }
  // Needs a shown bar whose 1000 ms auto-hide wait has just begun, with the mouse outside. The
  // wait and the slide are advanced separately: the slide timer starts when the wait ends, and 13
  // ticks of 15 ms finish it.
  void HideFully() {
    clock_.Advance(1000ms);
    clock_.Advance(13 * 15ms);
    ASSERT_EQ(bar_->GetSlideState(), FancyGui::kHidden);
  }

  FakeClock clock_;
  TestBar::Maker make_;
  std::unique_ptr<TestBar> bar_;
  std::vector<std::string> log_;
};

TEST_F(FancyGuiTest, StateZeroHidesAndStopsTimersStateOneShowsSlidInAtSamePlace) {
  CreateShown();
  const plat::Point placed = bar_->GetPosition();
  // Centred across the screen: 1920 - 249 = 1671.
  EXPECT_EQ(placed.x, 3840 / 2 - 498 / 2);
  EXPECT_EQ(placed.y, 0);
  EXPECT_TRUE(plat::ui::IsVisible(Window()));
  EXPECT_EQ(PresentedHeight(), 130 - 60);

  clock_.Advance(1000ms + 4 * 15ms);
  ASSERT_EQ(bar_->GetSlideState(), FancyGui::kHiding);
  // Four steps into the slide the bar is 12 rows up. State 0 has to drop that offset along with
  // the timers, or the next show would not start at row 0.
  bar_->SetState(0);
  EXPECT_FALSE(plat::ui::IsVisible(Window()));
  EXPECT_FALSE(Running(FancyGui::kFadeTimer));
  EXPECT_FALSE(Running(FancyGui::kAutoHideTimer));
  EXPECT_FALSE(Running(FancyGui::kSlideTimer));

  bar_->SetState(1);
  EXPECT_TRUE(plat::ui::IsVisible(Window()));
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);
  EXPECT_EQ(PresentedHeight(), 70);
  EXPECT_TRUE(PresentedFromRow(0));
  const plat::Rect where = plat::ui::WindowRect(Window());
  EXPECT_EQ(where.left, placed.x);
  EXPECT_EQ(where.top, 0);
}

TEST_F(FancyGuiTest, WindowNeverInStateZeroIsComposedButStaysInvisible) {
  ASSERT_NE(bar_->Create(), 0u);
  bar_->SetState(1);
  EXPECT_EQ(bar_->CompositionCount(), 1u);
  EXPECT_FALSE(plat::ui::IsVisible(Window()));
}

TEST_F(FancyGuiTest, HidesAfterTheDelayInThirteenStepsAndPresentsLowerRows) {
  CreateShown();
  EXPECT_EQ(Period(FancyGui::kAutoHideTimer), 1000ms);
  clock_.Advance(999ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);
  clock_.Advance(1ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kHiding);
  EXPECT_EQ(Period(FancyGui::kSlideTimer), 15ms);

  const auto composed = bar_->CompositionCount();
  const auto presented = bar_->LayerUpdateCount();
  clock_.Advance(12 * 15ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kHiding);
  // Each tick moves the bar 3 rows, so twelve ticks make 36.
  EXPECT_EQ(bar_->GetSlideProgress(), 36);
  EXPECT_EQ(PresentedHeight(), 70 - 36);
  EXPECT_TRUE(PresentedFromRow(36));
  clock_.Advance(15ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kHidden);
  EXPECT_FALSE(Running(FancyGui::kSlideTimer));
  // A thirteenth full step would give 39, but the slide stops at 38. The hidden bar therefore
  // still presents 32 rows, taken from the bottom of the 70.
  EXPECT_EQ(PresentedHeight(), 70 - 38);
  EXPECT_TRUE(PresentedFromRow(38));
  // Slide steps present the back buffer as it is.
  EXPECT_EQ(bar_->CompositionCount(), composed);
  EXPECT_EQ(bar_->LayerUpdateCount(), presented + 13);
}

TEST_F(FancyGuiTest, EnteringSlidesBackInFromWhereTheBarIs) {
  CreateShown();
  clock_.Advance(1000ms + 4 * 15ms);
  ASSERT_EQ(bar_->GetSlideProgress(), 12);
  SendMouse(Window(), plat::ui::kMsgMouseMove, 250, 20);
  EXPECT_TRUE(bar_->IsMouseInside());
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShowing);
  // Offset 38 - 26 = 12: the same place, now going down.
  EXPECT_EQ(bar_->GetSlideProgress(), 26);
  clock_.Advance(15ms);
  // One step takes the progress from 26 to 29 and leaves an offset of 38 - 29 = 9. Three more
  // steps reach 38 exactly, which ends the slide.
  EXPECT_EQ(PresentedHeight(), 70 - 9);
  clock_.Advance(3 * 15ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);
  EXPECT_EQ(PresentedHeight(), 70);
  EXPECT_FALSE(Running(FancyGui::kAutoHideTimer));

  // A fully hidden bar comes back the whole way.
  SendLeave(Window());
  // Works only after the leave above, as no auto-hide wait runs while the mouse is inside.
  HideFully();
  SendMouse(Window(), plat::ui::kMsgMouseMove, 250, 20);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShowing);
  clock_.Advance(13 * 15ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);
}

TEST_F(FancyGuiTest, KeepVisibleCountSlidesAHiddenBarInAndIsNeverNegative) {
  CreateShown();
  HideFully();
  bar_->keepVisibleCount = 1;
  // Writing the count does nothing by itself; this call makes the bar act on it.
  bar_->UpdateAutoHide();
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShowing);
  clock_.Advance(13 * 15ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);
  clock_.Advance(10s);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);

  bar_->keepVisibleCount = -3;
  bar_->UpdateAutoHide();
  // The negative count is set to 0, and with the mouse outside nothing holds the bar any more, so
  // the normal wait begins.
  EXPECT_EQ(bar_->keepVisibleCount, 0);
  EXPECT_EQ(Period(FancyGui::kAutoHideTimer), 1000ms);
}

TEST_F(FancyGuiTest, ExpandedStripTimesOutAndHidesEvenWithTheMouseOver) {
  ASSERT_NE(bar_->Create(), 0u);
  bar_->SetState(0);
  bar_->Expand();
  bar_->SetState(1);
  EXPECT_EQ(PresentedHeight(), 130 - 10);
  SendMouse(Window(), plat::ui::kMsgMouseMove, 250, 20);
  // Entering collapses the strip, as the owner expands it again:
  EXPECT_EQ(bar_->collapses, 1);
  bar_->Expand();
  clock_.Advance(3000ms);
  // The 5000 ms run from this redraw, not from the Expand 3000 ms earlier, so the strip times out
  // 8000 ms after that Expand.
  bar_->Redraw();
  EXPECT_EQ(Period(FancyGui::kAutoHideTimer), 5000ms);
  clock_.Advance(4999ms);
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kShown);
  clock_.Advance(1ms);
  EXPECT_EQ(bar_->collapses, 2);
  EXPECT_TRUE(bar_->IsMouseInside());
  EXPECT_EQ(bar_->GetSlideState(), FancyGui::kHiding);
}

class DispatchTest : public FancyGuiTest {
 protected:
  void SetUp() override {
    FancyGuiTest::SetUp();
    // Must be set between the base SetUp and CreateShown. A and B overlap from x 50 to 60, and H
    // and C share one rectangle with the hidden H first, so a point there shows which widget the
    // bar picks. N is the one that cannot be clicked.
    make_ = [this](TestBar&, auto& children) {
      children.push_back(std::make_shared<LoggingWidget>("A", plat::Rect{10, 10, 60, 40}, log_));
      children.push_back(std::make_shared<LoggingWidget>("B", plat::Rect{50, 10, 120, 40}, log_));
      children.push_back(
          std::make_shared<LoggingWidget>("H", plat::Rect{200, 10, 260, 40}, log_, true, kHidden));
      children.push_back(std::make_shared<LoggingWidget>("C", plat::Rect{200, 10, 260, 40}, log_));
      children.push_back(std::make_shared<LoggingWidget>("N", plat::Rect{300, 10, 360, 40}, log_, false));
    };
    CreateShown();
  }
  void Move(int x, int y) { SendMouse(Window(), plat::ui::kMsgMouseMove, x, y); }
  void Down(int x, int y) { SendMouse(Window(), plat::ui::kMsgLButtonDown, x, y); }
  void Up(int x, int y) { SendMouse(Window(), plat::ui::kMsgLButtonUp, x, y); }
  // Hands over the events so far and leaves the log empty, so each check sees only what came after
  // the previous one.
  std::vector<std::string> Take() { return std::exchange(log_, {}); }
};

using Log = std::vector<std::string>;

TEST_F(DispatchTest, HoverPressAndClickInCreationOrder) {
  Move(55, 20);  // A and B both hold it: A was made first
  EXPECT_EQ(Take(), (Log{"A:enter"}));
  Move(70, 20);
  EXPECT_EQ(Take(), (Log{"A:leave", "B:enter"}));
  Down(70, 20);
  Up(70, 20);
  EXPECT_EQ(Take(), (Log{"B:down", "B:up", "B:click"}));
  Move(230, 20);  // the hidden H lies first at this point
  EXPECT_EQ(Take(), (Log{"B:leave", "C:enter"}));
}

TEST_F(DispatchTest, ReleaseOverAnotherWidgetOnlyReleasesOutside) {
  Move(20, 20);
  Down(20, 20);
  Move(70, 20);
  Up(70, 20);
  // B was entered but gets neither up nor click; the release goes to A, where the press began.
  EXPECT_EQ(Take(), (Log{"A:enter", "A:down", "A:leave", "B:enter", "A:releaseoutside"}));
  EXPECT_FALSE(bar_->Pressed());
}

TEST_F(DispatchTest, PressingANonClickableWidgetOrTheBackgroundDrags) {
  for (const plat::Point at : {plat::Point{330, 20}, plat::Point{400, 50}}) {
    Move(at.x, at.y);
    // Drops the enter and leave events of the move, so that the log shows whether the press itself
    // reached a widget.
    Take();
    Down(at.x, at.y);
    EXPECT_TRUE(bar_->IsDragging());
    Up(at.x, at.y);
    EXPECT_FALSE(bar_->IsDragging());
    EXPECT_EQ(Take(), Log{});
  }
}

TEST_F(DispatchTest, DuringASlideWidgetsAreHitAsIfTheBarWereShown) {
  // Six steps of 3 rows leave the bar 18 rows up and still hiding.
  clock_.Advance(1000ms + 6 * 15ms);
  ASSERT_EQ(bar_->GetSlideState(), FancyGui::kHiding);
  Move(20, 20);
  EXPECT_EQ(Take(), (Log{"A:enter"}));
}

TEST_F(DispatchTest, LeavingTheWindowTellsVisibleWidgetsAndKeepsTheHoveredOne) {
  Move(20, 20);
  Take();
  SendLeave(Window());
  // Told in creation order, with the hidden H left out. A gets no leave event, because it stays
  // the hovered widget while the mouse is away.
  EXPECT_EQ(Take(), (Log{"A:leavewindow", "B:leavewindow", "C:leavewindow", "N:leavewindow"}));
  EXPECT_FALSE(bar_->IsMouseInside());
  ASSERT_TRUE(bar_->Hovered());
  EXPECT_EQ(Period(FancyGui::kAutoHideTimer), 1000ms);
}

TEST_F(DispatchTest, DiagnosticLinesGoToTheDebugSinkNotTheLog) {
  testsupport::LogCapture logCapture;
  fancytest::DebugCapture debug;
  Move(20, 20);
  Down(20, 20);
  Up(20, 20);
  // The hover message comes only after the mouse has rested for 400 ms, so without this wait its
  // line would be missing.
  clock_.Advance(400ms);
  SendLeave(Window());
  for (const char* line : {"*** Mouse enters window\r\n", "WM_LBUTTONDOWN received\r\n", "WM_LBUTTONUP received\r\n",
                           "WM_MOUSEHOVER received\r\n", "WM_MOUSELEAVE received\r\n",
                           "*** Mouse leaves window\r\n"}) {
    EXPECT_TRUE(debug.Has(line)) << line;
  }
  EXPECT_EQ(logCapture.Records().size(), 0u) << logCapture.handler().Dump();
}

TEST_F(DispatchTest, HoverRestingOnAWidgetReachesIt) {
  Move(20, 20);
  clock_.Advance(300ms);
  Move(21, 20);  // a move starts the wait again
  clock_.Advance(300ms);
  // 600 ms have passed since the first move but only 300 since the last one, so the hover is still
  // 100 ms away.
  EXPECT_EQ(Take(), (Log{"A:enter"}));
  clock_.Advance(100ms);
  EXPECT_EQ(Take(), (Log{"A:hover"}));
}

}  // namespace
