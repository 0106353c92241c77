// The bar under the real pointer (xdotool through XTest) on a private Xvfb:
// clicks through transparent pixels, a real drag clamped to the desktop of
// two monitors, a button's hover, press and click, and the drop-down list as
// a real top-most window with its selection and its early close. The kit's
// timers stand still here (a clock the test never moves), so the bar stays
// where it is.

#include <gtest/gtest.h>

#include "gui/fancygui/Button.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "gui/fancygui/TestBar.h"
#include "gui/fancygui/TestDropdown.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using fancytest::LoggingWidget;
using fancytest::TestBar;
using fancytest::TestDropdown;
using List = WTL::FancyGui::DropdownButton::DropDownList;

constexpr int kFieldX = 269;
constexpr int kStopX = 9;

class CountingButton : public WTL::FancyGui::Button {
 public:
  CountingButton(WTL::FancyGui* owner, int x, int y)
      : Button(owner, 185, 184, 183, 185, x, y, fancytest::kShownList) {}
  void OnClick() override { ++clicks; }
  int clicks = 0;
};

// A plain window that counts the presses it gets.
class Below : public plat::ui::WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
    if (m.id == plat::ui::kMsgLButtonDown) ++presses;
    return std::nullopt;
  }
  int presses = 0;
};

class FancyGuiXInputTest : public xtest::XServerTest {
 protected:
  void MakeBar(std::vector<TestDropdown::Row> rows = {{1, "Nobody"}, {2, "Zo\xC3\xAB"}}) {
    bar_ = std::make_unique<TestBar>(clock_.Factory(), [this, &rows](TestBar& bar, auto& children) {
      stop_ = std::make_shared<CountingButton>(&bar, kStopX, 0);
      widget_ = std::make_shared<LoggingWidget>("W", plat::Rect{100, 10, 160, 40}, log_);
      dropdown_ = std::make_shared<TestDropdown>(&bar, kFieldX, 0, fancytest::kMousePicture, 176, rows,
                                                 fancytest::kShownList);
      children.push_back(stop_);
      children.push_back(widget_);
      children.push_back(dropdown_);
    });
    ASSERT_NE(bar_->Create(), 0u);
    bar_->SetState(0);
    bar_->SetState(1);
    x_ = bar_->GetPosition().x;
  }
  void TearDown() override {
    stop_.reset();
    widget_.reset();
    dropdown_.reset();
    bar_.reset();
    XServerTest::TearDown();
  }
  // Runs xdotool with these arguments; the loop then handles what it caused.
  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(server_.Run(args), 0);
  }
  void MoveTo(int x, int y) { Xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }
  bool HasLogged(const std::string& entry) {
    return std::find(log_.begin(), log_.end(), entry) != log_.end();
  }
  std::shared_ptr<List> OpenList() {
    MoveTo(x_ + kFieldX + 20, 20);
    Xdotool({"click", "1"});
    EXPECT_TRUE(xtest::RunUntil([&] { return dropdown_->list && dropdown_->list->IsAlive(); }));
    return dropdown_->list;
  }

  fancytest::FakeClock clock_;
  std::unique_ptr<TestBar> bar_;
  std::shared_ptr<CountingButton> stop_;
  std::shared_ptr<LoggingWidget> widget_;
  std::shared_ptr<TestDropdown> dropdown_;
  std::vector<std::string> log_;
  int x_ = 0;
};

TEST_F(FancyGuiXInputTest, ATransparentPixelLetsTheClickThroughAnOpaqueOneTakesIt) {
  Below below;
  plat::ui::WindowSpec spec;
  spec.className = "below";
  spec.style = plat::ui::kStylePopup | plat::ui::kStyleVisible;
  spec.rect = plat::Rect{3840 / 2 - 400, 0, 3840 / 2, 200};
  const plat::ui::WindowId belowWindow = plat::ui::Create(spec, &below);
  ASSERT_NE(belowWindow, 0u);
  MakeBar();

  // The bar's rounded top-left corner is fully transparent.
  MoveTo(x_ + 1, 1);
  Xdotool({"click", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return below.presses == 1; }));
  EXPECT_TRUE(log_.empty());

  MoveTo(x_ + 120, 20);
  Xdotool({"click", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return HasLogged("W:click"); }));
  EXPECT_EQ(below.presses, 1);
  plat::ui::Destroy(belowWindow);
}

TEST_F(FancyGuiXInputTest, AButtonShowsHoverAndPressedAndClicksOnRelease) {
  MakeBar();
  MoveTo(x_ + kStopX + 20, 18);
  ASSERT_TRUE(xtest::RunUntil([&] { return stop_->GetCurrent() == WTL::FancyGui::Button::kHover; }));
  const Bitmap hover = *LoadBitmapFromResource(184, "PNG", 0);
  EXPECT_EQ(plat::ui::LastPresented(bar_->window())->At(kStopX + 4, 18), hover.At(4, 18));
  Xdotool({"mousedown", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return stop_->GetCurrent() == WTL::FancyGui::Button::kPressed; }));
  Xdotool({"mouseup", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return stop_->clicks == 1; }));
  EXPECT_EQ(stop_->GetCurrent(), WTL::FancyGui::Button::kNormal);
}

struct DragCase {
  const char* name;
  int grabAt;  // bar x of the press
  int dropX;   // screen x of the release
  int expectedX;
};

void PrintTo(const DragCase& c, std::ostream* out) { *out << c.name; }

class FancyGuiDragTest : public FancyGuiXInputTest, public testing::WithParamInterface<DragCase> {};

// Two monitors side by side; the primary one is the left: the desktop runs
// from 0 to 3840, and at most half of the 498 px bar may leave it.
TEST_P(FancyGuiDragTest, DraggingMovesOnlySidewaysAndStopsHalfOutside) {
  const DragCase& c = GetParam();
  ASSERT_TRUE(server_.SetMonitors({{"L", 0, 0, 1920, 1080, true}, {"R", 1920, 0, 1920, 1080, false}}));
  MakeBar();
  ASSERT_EQ(x_, 1920 / 2 - 498 / 2);
  // A press on the bar's own background starts a drag.
  MoveTo(x_ + c.grabAt, 60);
  Xdotool({"mousedown", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return bar_->IsDragging(); }));
  MoveTo(c.dropX, 500);
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::WindowRect(bar_->window()).left == c.expectedX; }))
      << plat::ui::WindowRect(bar_->window());
  Xdotool({"mouseup", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return !bar_->IsDragging(); }));
  EXPECT_EQ(plat::ui::WindowRect(bar_->window()).top, 0);
  EXPECT_EQ(bar_->GetPosition().x, c.expectedX);
  EXPECT_FALSE(HasLogged("W:down") || HasLogged("W:click"));
  // The next composition keeps the bar where it was dropped.
  bar_->Redraw();
  EXPECT_EQ(plat::ui::WindowRect(bar_->window()).left, c.expectedX);
}

INSTANTIATE_TEST_SUITE_P(Edges, FancyGuiDragTest,
                         testing::Values(DragCase{"Left", 300, 0, -249}, DragCase{"Right", 60, 3839, 3840 - 249},
                                         DragCase{"Within", 60, 1500, 1440}),
                         [](const testing::TestParamInfo<DragCase>& info) { return std::string(info.param.name); });

TEST_F(FancyGuiXInputTest, TheListIsARealTopMostWindowBelowTheField) {
  MakeBar();
  const auto list = OpenList();
  ASSERT_TRUE(list);
  const std::string info = Tool({"xwininfo", "-id", xtest::Hex(list->window())});
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left X:  " + std::to_string(x_ + kFieldX) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  36\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 176\n"), std::string::npos) << info;
  EXPECT_EQ(bar_->keepVisibleCount, 1);
}

TEST_F(FancyGuiXInputTest, MovingDownIntoTheListKeepsItAndAClickChoosesARow) {
  MakeBar();
  const auto list = OpenList();
  ASSERT_TRUE(list);
  const plat::Rect where = plat::ui::WindowRect(list->window());
  MoveTo(where.left + 10, where.top + 5);
  ASSERT_TRUE(xtest::RunUntil([&] { return list->tracking; }));
  EXPECT_EQ(list->GetClosing(), List::Closing::None);
  // The second row: 9 px above it, below the first.
  const int secondRow = list->items.at(2)->rect.top + 12;
  MoveTo(where.left + 10, where.top + secondRow);
  ASSERT_TRUE(xtest::RunUntil([&] { return list->currentKey == 2; }));
  Xdotool({"click", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return !dropdown_->chosen.empty(); }));
  EXPECT_EQ(dropdown_->chosen.front(), (std::pair<int, std::string>{2, "Zo\xC3\xAB"}));
  EXPECT_EQ(list->GetClosing(), List::Closing::Fade);
  ASSERT_TRUE(xtest::RunUntil([&] { return !list->IsAlive(); }));
  EXPECT_EQ(bar_->keepVisibleCount, 0);
}

TEST_F(FancyGuiXInputTest, LeavingTheFieldSidewaysFirstClosesTheListWithTheSlide) {
  MakeBar();
  const auto list = OpenList();
  ASSERT_TRUE(list);
  MoveTo(x_ + kFieldX - 40, 20);
  ASSERT_TRUE(xtest::RunUntil([&] { return !list->IsAlive(); }));
  EXPECT_EQ(list->GetClosing(), List::Closing::Slide);
  EXPECT_EQ(bar_->keepVisibleCount, 0);
}

TEST_F(FancyGuiXInputTest, APointerJustAboveTheListCountsAsOnItsWay) {
  MakeBar();
  const auto list = OpenList();
  ASSERT_TRUE(list);
  const plat::Rect where = plat::ui::WindowRect(list->window());
  MoveTo(where.left + 10, where.top - 2);
  // The bar sees the pointer leave the field for the gap.
  plat::ui::Message move;
  move.id = plat::ui::kMsgMouseMove;
  move.lparam = plat::ui::PackPoint(kFieldX - 40, 20);
  plat::ui::Send(bar_->window(), std::move(move));
  EXPECT_EQ(list->GetClosing(), List::Closing::None);
  EXPECT_TRUE(list->IsAlive());
}

// A meeting of many attendees on a laptop's monitor: the list is far taller
// than the monitor. It goes on in columns, all on the monitor, and the last
// attendee's row shows highlighted under the pointer and is chosen.
TEST_F(FancyGuiXInputTest, AListOfManyAttendeesKeepsEveryRowOnTheMonitor) {
  constexpr int kLaptopW = 1366, kLaptopH = 768;
  const plat::ui::Size screen = plat::ui::ScreenSize();
  ASSERT_TRUE(server_.SetMonitors(
      {{"L", 0, 0, kLaptopW, kLaptopH, true}, {"R", kLaptopW, 0, screen.w - kLaptopW, screen.h, false}}));
  constexpr int kAttendees = 120;
  std::vector<TestDropdown::Row> rows;
  for (int i = 1; i <= kAttendees; ++i) rows.push_back({i, "Attendee " + std::to_string(i), i == kAttendees});
  // The bar goes on the primary monitor, the laptop's.
  MakeBar(rows);
  const auto list = OpenList();
  ASSERT_TRUE(list);
  const plat::Rect where = plat::ui::WindowRect(list->window());
  EXPECT_GE(where.left, 0);
  EXPECT_LE(where.right, kLaptopW) << where;
  EXPECT_LE(where.bottom, kLaptopH) << where;
  MoveTo(where.left + 10, where.top + 5);
  ASSERT_TRUE(xtest::RunUntil([&] { return list->tracking; }));
  const plat::Rect last = list->items.at(kAttendees)->rect;
  MoveTo(where.left + last.left + 10, where.top + last.top + 12);
  ASSERT_TRUE(xtest::RunUntil([&] { return list->currentKey == kAttendees; })) << list->currentKey;
  testsupport::TempDir dir;
  testsupport::RootScreenshot shot;
  EXPECT_TRUE(xtest::RunUntil([&] {
    return testsupport::GrabRoot(server_, dir.path() + "/screen.ppm", shot) &&
           testsupport::NearRgb(shot.At(where.left + last.left + 2, where.top + last.top + 11), 0x3875D7);
  })) << "the last attendee's row is not on the screen";
  Xdotool({"click", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return !dropdown_->chosen.empty(); }));
  EXPECT_EQ(dropdown_->chosen.front(), (std::pair<int, std::string>{kAttendees, "Attendee 120"}));
}

}  // namespace
