// The "Controlled by:" field: the rows an answer of the web UI gives, the
// list the answer opens on the bar (answered from another thread, as the I/O
// thread does), what choosing a row asks of the controller, and an answer
// that comes after the bar is gone.

#include <gtest/gtest.h>

#include <ostream>

#include <thread>

#include "gui/BarTestSupport.h"
#include "gui/ControllerDropdownBtn.h"
#include "gui/fancygui/DropDownList.h"
#include "support/XTestSupport.h"

namespace {

using sswtl::WtlFancyGui;
using Btn = WtlFancyGui::ControllerDropdownBtn;
using Reply = IGuiController::ControllerListReply;

// "key:text" with "*" for a checked row, in key order.
std::vector<std::string> Describe(const std::map<int, std::shared_ptr<WTL::FancyGui::DropdownButton::Item>>& items) {
  std::vector<std::string> out;
  for (const auto& entry : items) {
    out.push_back(std::to_string(entry.first) + ":" + entry.second->GetText() + (entry.second->IsChecked() ? "*" : ""));
  }
  return out;
}

// Copies the rows into a map of base-class pointers, so that built rows and the items of an open
// list are described by the same code.
std::vector<std::string> Describe(const Btn::Rows& rows) {
  std::map<int, std::shared_ptr<WTL::FancyGui::DropdownButton::Item>> items(rows.begin(), rows.end());
  return Describe(items);
}

// The fields are the hosts, the sharer and the attendees, with names separated by line breaks. The
// blank line and the sharer's own name give no row, so Ann gets key 2, Bob 3 and Hal, the host, 4.
const Reply kMeeting{"Hal", "Sam", "Ann\nBob\n\nSam"};

struct RowsCase {
  const char* name;
  Reply reply;
  // The name whose row gets the check mark. When it is the sharer's name, which has no row,
  // nothing is checked.
  const char* own;
  std::vector<std::string> rows;
};
// Case names in test output, not byte dumps.
void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class BuildRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(BuildRowsTest, AttendeesThenHostsWithoutTheSharer) {
  // Keys start at 2 because key 1 is kept for the stop row, which BuildRows does not add.
  // Attendees are numbered first and hosts after them; a name in both groups gets two rows.
  EXPECT_EQ(Describe(Btn::BuildRows(GetParam().reply, GetParam().own)), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BuildRowsTest,
    ::testing::Values(
        RowsCase{"NobodyControls", kMeeting, "Sam", {"2:Ann", "3:Bob", "4:Hal (Host)"}},
        RowsCase{"BobControls", kMeeting, "Bob", {"2:Ann", "3:Bob*", "4:Hal (Host)"}},
        RowsCase{"HostControls", kMeeting, "Hal", {"2:Ann", "3:Bob", "4:Hal (Host)*"}},
        RowsCase{"SharingHostLeftOut", Reply{"Sam\nHal", "Sam", "Ann"}, "Sam", {"2:Ann", "3:Hal (Host)"}},
        RowsCase{"AttendeeAndHostTwice", Reply{"Ann", "Sam", "Ann"}, "Sam", {"2:Ann", "3:Ann (Host)"}},
        RowsCase{"SharerComparedExactly", Reply{"", "sam", "Sam"}, "x", {"2:Sam"}},
        RowsCase{"AllEmpty", Reply{}, "Sam", {"2:There are no web attendees"}},
        RowsCase{"OnlyTheSharer", Reply{"Sam", "Sam", "Sam\n"}, "Sam", {"2:There are no web attendees"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildRowsItemsTest, RowsKeepTheNameWithoutHostSuffixAndMarkThePlaceholder) {
  Btn::Rows rows = Btn::BuildRows(kMeeting, "Sam");
  // The shown text is "Hal (Host)", but the name stays bare because it is what choosing the row
  // sends to the controller.
  EXPECT_EQ(rows.at(4)->name, "Hal");
  EXPECT_TRUE(rows.at(4)->isHost);
  EXPECT_FALSE(rows.at(2)->isHost);
  EXPECT_FALSE(rows.at(2)->marked);
  // An empty reply still gives one row at key 2, the placeholder, and its empty name tells it
  // apart from a person.
  Btn::Rows empty = Btn::BuildRows(Reply{}, "Sam");
  EXPECT_TRUE(empty.at(2)->isPlaceholder);
  EXPECT_EQ(empty.at(2)->name, "");
}

class ControllerListTest : public xtest::XServerTest {
 protected:
  void SetUp() override {
    // The base class sets up first and tears down last, so the bar exists only in between.
    XServerTest::SetUp();
    bar_ = s_.MakeBar();
    ASSERT_NE(bar_, nullptr);
    plat::ui::Message state;
    state.id = WtlFancyGui::kMsgSetState;
    // Puts the bar into the sharing state before any test clicks the field.
    state.wparam = 1;
    plat::ui::Send(bar_->window(), std::move(state));
    // A plain pointer taken from the bar, not to be used once bar_ has been reset.
    button_ = bar_->controllerButton;
    ASSERT_NE(button_, nullptr);
  }
  void TearDown() override {
    bar_.reset();
    XServerTest::TearDown();
  }
  // A click on the field, answered from another thread; the list as shown.
  std::shared_ptr<WTL::FancyGui::DropdownButton::DropDownList> OpenWith(const Reply& reply) {
    // The click only sends the request. The reply is given on another thread, and the list is then
    // awaited on this one, so the caller gets it fully open. If the wait fails the result can be
    // null, which is why callers assert it first.
    button_->OnLButtonUp();
    EXPECT_TRUE(calls_->Has("controller.RequestControllerList"));
    std::thread io([this, reply] { EXPECT_TRUE(controller_->Answer(reply)); });
    // Joined before waiting, so the reply has been delivered and its check is done when the wait
    // for the list begins.
    io.join();
    EXPECT_TRUE(xtest::RunUntil([&] { return button_->list && button_->list->IsAlive(); }));
    return button_->list;
  }

  // Declared before the references below, which are bound to its members, and before bar_, so it
  // is still there when the bar is destroyed.
  bartest::StandIns s_;
  std::shared_ptr<bartest::Calls>& calls_ = s_.calls;
  bartest::FakeGui& gui_ = s_.gui;
  std::shared_ptr<bartest::FakeController>& controller_ = s_.controller;
  std::shared_ptr<bartest::FixedTitles>& titles_ = s_.titles;
  std::unique_ptr<WtlFancyGui> bar_;
  Btn* button_ = nullptr;
};

TEST_F(ControllerListTest, TheAnswerOpensTheListWithoutStopWhileNobodyControls) {
  gui_.sharer = "Sam";
  auto list = OpenWith(kMeeting);
  ASSERT_TRUE(list);
  EXPECT_EQ(Describe(list->items), (std::vector<std::string>{"2:Ann", "3:Bob", "4:Hal (Host)"}));
  // The open list holds the bar visible exactly once.
  EXPECT_EQ(bar_->keepVisibleCount, 1);
}

TEST_F(ControllerListTest, WhileBobControlsStopComesFirstAndBobIsChecked) {
  gui_.sharer = "Sam";
  // Set before the list opens, since who controls at that moment decides whether the stop row is
  // added and which row is checked.
  gui_.SetController("Bob");
  auto list = OpenWith(kMeeting);
  ASSERT_TRUE(list);
  EXPECT_EQ(Describe(list->items),
            (std::vector<std::string>{"1:Stop Remote Control", "2:Ann", "3:Bob*", "4:Hal (Host)"}));
}

struct ChoiceCase {
  const char* name;
  const char* controller;  // who controls when the row is chosen
  int key;
  std::vector<std::string> calls;
};
// Case names in test output, not byte dumps.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChoiceTest : public ControllerListTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceTest, ChoosingARowAsksTheController) {
  gui_.sharer = "Sam";
  gui_.SetController(GetParam().controller);
  // The keys become 2 for "Ann & Co", 3 for Bob and 4 for Hal. The ampersand has to reach the
  // controller unchanged.
  auto list = OpenWith(Reply{"Hal", "Sam", "Ann & Co\nBob"});
  ASSERT_TRUE(list);
  auto item = list->items.at(GetParam().key);
  // Drops the list request made by the click, so only the calls caused by the choice are compared.
  // Choosing Bob while Bob controls must leave this empty.
  calls_->Clear();
  button_->OnItemSelected(item, GetParam().key);
  EXPECT_EQ(calls_->All(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChoiceTest,
    ::testing::Values(ChoiceCase{"AnotherAttendee", "", 2, {"controller.SetRemoteController(Ann & Co)"}},
                      ChoiceCase{"AHostWithoutSuffix", "", 4, {"controller.SetRemoteController(Hal)"}},
                      ChoiceCase{"TheCurrentController", "Bob", 3, {}},
                      ChoiceCase{"StopRemoteControl", "Bob", 1, {"controller.RequestDisableRemoteControl"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerListTest, ThePlaceholderAloneSendsNothing) {
  auto list = OpenWith(Reply{});
  ASSERT_TRUE(list);
  EXPECT_EQ(Describe(list->items), (std::vector<std::string>{"2:There are no web attendees"}));
  calls_->Clear();
  // The row can be chosen like any other, so it is the selection code that must hold the call
  // back.
  button_->OnItemSelected(list->items.at(2), 2);
  EXPECT_TRUE(calls_->All().empty());
}

TEST_F(ControllerListTest, AnAnswerAfterTheBarIsGoneReachesNothing) {
  button_->OnLButtonUp();
  // A copy of the waiting callback, which stays callable after the controller has dropped its own
  // when the bar goes.
  auto late = controller_->PeekPending();
  ASSERT_TRUE(late);
  bar_.reset();
  EXPECT_TRUE(calls_->Has("controller.ClearCallbacks"));
  EXPECT_FALSE(controller_->PeekPending());
  // A reply already taken off the table when the bar went still runs.
  std::thread io([&late] { late(kMeeting); });
  io.join();
  EXPECT_TRUE(xtest::RunUntil([] { return true; }));
}

}  // namespace
