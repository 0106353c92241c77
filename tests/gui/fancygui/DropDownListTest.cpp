// The drop-down button and its list on a test bar under a private Xvfb:
// the list's size and rows, the current row, selection and the ways the
// list closes, and the bar's keep-visible count around it. Mouse messages
// are sent by the test here; the real pointer's paths are in FancyGuiXInputTest.

#include "gui/fancygui/DropDownList.h"

#include <gtest/gtest.h>

#include "gui/fancygui/FakeHostTimers.h"
#include "gui/fancygui/TestBar.h"
#include "gui/fancygui/TestDropdown.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using fancytest::TestBar;
using fancytest::TestDropdown;
using List = WTL::FancyGui::DropdownButton::DropDownList;

constexpr int kFieldX = 269;

void SendTo(plat::ui::WindowId window, std::uint32_t id, int x, int y) {
  plat::ui::Message m;
  m.id = id;
  m.lparam = plat::ui::PackPoint(x, y);
  plat::ui::Send(window, std::move(m));
}

class DropDownListTest : public xtest::XServerTest {
 protected:
  void Make(int checkPicture, int minimumWidth, std::vector<TestDropdown::Row> rows) {
    bar_ = std::make_unique<TestBar>(clock_.Factory(), [&](TestBar& bar, auto& children) {
      dropdown_ = std::make_shared<TestDropdown>(&bar, kFieldX, 0, checkPicture, minimumWidth, rows,
                                                 fancytest::kShownList);
      children.push_back(dropdown_);
    });
    bar_->SetTextMeasurer(std::make_shared<plat::ui::FixedAdvanceMeasurer>(7, 14));
    ASSERT_NE(bar_->Create(), 0u);
    bar_->SetState(0);
    bar_->SetState(1);
  }
  void TearDown() override {
    Reset();
    XServerTest::TearDown();
  }
  void Reset() {
    dropdown_.reset();
    bar_.reset();
  }
  // A click on the field opens a fresh list.
  void Open() {
    SendTo(bar_->window(), plat::ui::kMsgMouseMove, kFieldX + 20, 20);
    SendTo(bar_->window(), plat::ui::kMsgLButtonDown, kFieldX + 20, 20);
    SendTo(bar_->window(), plat::ui::kMsgLButtonUp, kFieldX + 20, 20);
  }
  std::shared_ptr<List> list() { return dropdown_->list; }
  bool WaitGone(const std::shared_ptr<List>& l) {
    return xtest::RunUntil([&] { return !l->IsAlive(); });
  }

  fancytest::FakeClock clock_;
  std::unique_ptr<TestBar> bar_;
  std::shared_ptr<TestDropdown> dropdown_;
};

TEST_F(DropDownListTest, AnEmptyListIsNinePixelsHighAndAtLeastTheMinimumWidth) {
  struct Row {
    int checkPicture;
    int minimumWidth;
    int width;
  };
  for (const Row& row : {Row{fancytest::kMousePicture, 176, 176}, Row{fancytest::kMousePicture, 0, 19 + 8},
                         Row{0, 0, 8}}) {
    Make(row.checkPicture, row.minimumWidth, {});
    Open();
    ASSERT_TRUE(list()->IsAlive());
    EXPECT_EQ(list()->GetSize().h, 9);
    EXPECT_EQ(list()->GetSize().w, row.width) << row.checkPicture << " " << row.minimumWidth;
    Reset();
  }
}

TEST_F(DropDownListTest, RowsGoByKeyAndARepeatedKeyReplacesTheRow) {
  Make(fancytest::kMousePicture, 0, {{5, "five"}, {1, "one"}, {5, "FIVE!!", true}, {3, "three", false, true}});
  Open();
  ASSERT_TRUE(list()->IsAlive());
  std::vector<std::string> texts;
  for (const auto& entry : list()->items) texts.push_back(entry.second->GetText());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "three", "FIVE!!"}));
  // Rows as tall as the check picture (19 x 25) or the text (14), 9 above each.
  EXPECT_EQ(list()->itemHeight, 25);
  EXPECT_EQ(list()->GetSize().h, 3 * (25 + 9) + 9);
  EXPECT_EQ(list()->GetSize().w, 6 * 7 + 19 + 8);
  EXPECT_EQ(list()->items.at(3)->rect, (plat::Rect{0, 34, 69, 68}));
  // The list hangs below the field.
  const plat::Rect barRect = plat::ui::WindowRect(bar_->window());
  const plat::Rect where = plat::ui::WindowRect(list()->window());
  EXPECT_EQ(where.left, barRect.left + kFieldX);
  EXPECT_EQ(where.top, 36);
  EXPECT_TRUE(plat::ui::IsVisible(list()->window()));
}

TEST_F(DropDownListTest, TheBottomMarginClearsTheRowAndAClickThereSelectsNothing) {
  Make(0, 100, {{1, "one"}, {2, "two"}});
  Open();
  const plat::ui::WindowId window = list()->window();
  SendTo(window, plat::ui::kMsgMouseMove, 10, 30);
  ASSERT_TRUE(list()->currentItem);
  EXPECT_EQ(list()->currentKey, 2);
  SendTo(window, plat::ui::kMsgMouseMove, 10, list()->GetSize().h - 3);
  EXPECT_FALSE(list()->currentItem);
  EXPECT_EQ(list()->currentKey, 2);
  SendTo(window, plat::ui::kMsgLButtonDown, 10, list()->GetSize().h - 3);
  EXPECT_TRUE(dropdown_->chosen.empty());
  EXPECT_EQ(list()->GetClosing(), List::Closing::None);
}

TEST_F(DropDownListTest, ASelectionTellsTheButtonAndClosesWithTheFade) {
  Make(0, 100, {{1, "one"}, {2, "two"}});
  Open();
  EXPECT_EQ(bar_->keepVisibleCount, 1);
  const auto opened = list();
  SendTo(opened->window(), plat::ui::kMsgMouseMove, 10, 5);
  SendTo(opened->window(), plat::ui::kMsgLButtonDown, 10, 5);
  EXPECT_EQ(dropdown_->chosen, (std::vector<std::pair<int, std::string>>{{1, "one"}}));
  EXPECT_EQ(opened->GetClosing(), List::Closing::Fade);
  EXPECT_FALSE(plat::ui::IsVisible(opened->window()));
  ASSERT_TRUE(WaitGone(opened));
  EXPECT_EQ(bar_->keepVisibleCount, 0);
}

TEST_F(DropDownListTest, ReopeningKeepsTheKeepVisibleCountBalanced) {
  Make(0, 100, {{1, "one"}});
  Open();
  const auto first = list();
  Open();
  EXPECT_NE(list(), first);
  EXPECT_FALSE(first->IsAlive());
  EXPECT_TRUE(list()->IsAlive());
  EXPECT_EQ(bar_->keepVisibleCount, 1);
  EXPECT_EQ(dropdown_->opened, 2);
  // The open list keeps the bar shown with the mouse away.
  SendTo(bar_->window(), plat::ui::kMsgMouseLeave, 0, 0);
  clock_.Advance(5s);
  EXPECT_EQ(bar_->GetSlideState(), WTL::FancyGui::kShown);
}

TEST_F(DropDownListTest, LeavingTheListClosesItWithTheSlide) {
  Make(0, 100, {{1, "one"}});
  Open();
  const auto opened = list();
  SendTo(bar_->window(), plat::ui::kMsgMouseLeave, 0, 0);
  SendTo(opened->window(), plat::ui::kMsgMouseMove, 10, 5);
  SendTo(opened->window(), plat::ui::kMsgMouseLeave, 0, 0);
  EXPECT_EQ(opened->GetClosing(), List::Closing::Slide);
  ASSERT_TRUE(WaitGone(opened));
  EXPECT_EQ(bar_->keepVisibleCount, 0);
  EXPECT_EQ(bar_->GetSlideState(), WTL::FancyGui::kShown);
  EXPECT_EQ(clock_.Period(bar_->window(), WTL::FancyGui::kAutoHideTimer), 1000ms);
}

TEST_F(DropDownListTest, ANameWiderThanTheScreenLeavesEveryCheckPictureOnIt) {
  // An attendee name of one long word: the list stays on the monitor, the
  // name is cut short of its row's check picture, and the check picture of
  // every row shows as it does beside a short name.
  const std::string longName(1500, 'M');
  Make(fancytest::kMousePicture, 176, {{1, longName, true}, {2, "Bob", true}, {3, "Ann"}});
  bar_->SetTextMeasurer(std::make_shared<plat::ui::PangoTextMeasurer>());
  Open();
  ASSERT_TRUE(list()->IsAlive());
  const plat::Rect where = plat::ui::WindowRect(list()->window());
  const plat::Rect screen = plat::ui::MonitorAt(plat::Point{where.left, where.top}).rect;
  ASSERT_LE(where.right, screen.right);
  EXPECT_GE(list()->GetSize().w, 176);

  const auto& check = *list()->checkPicture;
  const int rowHeight = list()->itemHeight + 9;
  auto differs = [&](const testsupport::RootScreenshot& shot, int rowA, int rowB) {
    int count = 0;
    for (int y = 0; y < check.height; ++y) {
      for (int x = 0; x < check.width; ++x) {
        const int sx = where.right - check.width + x;
        count += shot.At(sx, where.top + rowA * rowHeight + 9 + y) !=
                 shot.At(sx, where.top + rowB * rowHeight + 9 + y);
      }
    }
    return count;
  };
  testsupport::TempDir dir;
  testsupport::RootScreenshot shot;
  // The list paints from its own messages: the picture settles in its own
  // time (the bound only ends a hung test).
  ASSERT_TRUE(xtest::RunUntil([&] {
    return testsupport::GrabRoot(server_, dir.path() + "/screen.ppm", shot) && differs(shot, 1, 2) > 0;
  }));
  EXPECT_EQ(differs(shot, 0, 1), 0) << "the long name's check area is not the short name's";
}

}  // namespace
