// The web UI's notification dialogs under Xvfb: answered with a real
// pointer, timed out with a driven timer, withdrawn, stacked, chiming.
// The dialogs run on a GUI thread of their own, as the tray runs them:
// each request arrives as a message to a host window there and its dialog
// runs inside the modal loop of the dialogs before it.

#include <gtest/gtest.h>

#include <ostream>

#include "gui/DialogTestSupport.h"
#include "gui/UserInteractionDialog.h"
#include "platform/Sound.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace dialogtest;
using sswtl::UserInteractionDialog;
namespace ui = plat::ui;
using namespace std::chrono_literals;

// One row of the answer table: the request body, the controls it must bring up, the control to
// click and the complete list of replies expected afterwards. An empty list in replies means the
// click must send nothing at all.
struct AnswerCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::string body;
  std::vector<int> buttons;  // the controls shown
  int click;
  std::vector<std::string> replies;
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes instead of its name.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class DialogAnswers : public UserInteractionDialogTest, public testing::WithParamInterface<AnswerCase> {};

// Opens the case's request, checks which controls exist, clicks one with the pointer and compares
// all replies. The dialog works on the GUI thread, so the replies are read after its loop is known
// to have ended.
TEST_P(DialogAnswers, ClickRepliesWithTheChosenCaption) {
  const AnswerCase& c = GetParam();
  host_->Open(c.body);
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  for (int id :
       {UserInteractionDialog::kOk, UserInteractionDialog::kCancel, UserInteractionDialog::kMiddle}) {
    // Checked both ways: a control missing from the list must have window 0, so a surplus button
    // fails the case just as a missing one does.
    const bool shown = std::find(c.buttons.begin(), c.buttons.end(), id) != c.buttons.end();
    EXPECT_EQ(dialog->controlWindow(id) != 0, shown) << id;
  }
  Click(dialog, c.click);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_EQ(controller_->replies(), c.replies);
  EXPECT_FALSE(dialog->IsOpen());
}

using D = UserInteractionDialog;
// A reply reads type/id/answer. A single answer sits on the middle control, which replies with the
// third action and not with the caption shown on it: the ALERT captioned "Got it" therefore gives
// "ALERT/A1/", with nothing after the last slash. The INFO in the same layout gives no reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogAnswers,
    testing::Values(
        AnswerCase{"InfoWithOneAnswerSendsNothing", Body("INFO", "I1", "OK"), {D::kMiddle}, D::kMiddle, {}},
        AnswerCase{"RequestAccepted",
                   Body("REQUEST", "R1", "Accept", "Decline"),
                   {D::kOk, D::kCancel},
                   D::kOk,
                   {"REQUEST/R1/Accept"}},
        AnswerCase{"RequestDeclined",
                   Body("REQUEST", "R1", "Accept", "Decline"),
                   {D::kOk, D::kCancel},
                   D::kCancel,
                   {"REQUEST/R1/Decline"}},
        AnswerCase{"AlertWithOneAnswerRepliesTheEmptyThirdAction",
                   Body("ALERT", "A1", "Got it"),
                   {D::kMiddle},
                   D::kMiddle,
                   {"ALERT/A1/"}},
        AnswerCase{"ThreeAnswersMiddleRepliesTheThird",
                   Body("REQUEST", "R3", "Yes", "No", "Later"),
                   {D::kOk, D::kCancel, D::kMiddle},
                   D::kMiddle,
                   {"REQUEST/R3/Later"}},
        AnswerCase{"UpgradeSecondAnswer",
                   Body("UPGRADE", "U1", "Install", "Later"),
                   {D::kOk, D::kCancel},
                   D::kCancel,
                   {"UPGRADE/U1/Later"}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The timer text counts seconds: "30" must arm exactly one timer of 30000 ms. The host fires it by
// hand, so the test doesn't wait the half minute. Running out counts as the second answer, here
// Decline.
TEST_F(UserInteractionDialogTest, TimerClosesTheDialogWithTheSecondAnswer) {
  host_->Open(Body("REQUEST", "R1", "Accept", "Decline", "", "30"));
  ASSERT_NE(host_->Shown(0), nullptr);
  EXPECT_EQ(host_->timers(), std::vector<std::chrono::milliseconds>{30000ms});
  host_->FireTimer(0);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_EQ(controller_->replies(), std::vector<std::string>{"REQUEST/R1/Decline"});
}

// The parameter is the raw timer text of the request.
class DialogTimerNeverArmed : public UserInteractionDialogTest,
                              public testing::WithParamInterface<const char*> {};

// With no timer armed the dialog stays until somebody answers it, so the test ends it with a click
// on the first answer.
TEST_P(DialogTimerNeverArmed, ForATimerThatIsNoPositiveNumber) {
  host_->Open(Body("REQUEST", "R1", "Accept", "Decline", "", GetParam()));
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(host_->timers().empty());
  Click(dialog, D::kOk);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogTimerNeverArmed, testing::Values("", "0", "-5", "soon"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Copied into a string so that the comparisons below look at the text
                           // and not at pointers. The texts themselves can't serve as test names,
                           // as "" and "-5" aren't valid there.
                           const std::string text = info.param;
                           return text.empty()   ? std::string("Empty")
                                  : text == "0"  ? std::string("Zero")
                                  : text == "-5" ? std::string("Negative")
                                                 : std::string("NotANumber");
                         });

// Withdrawing differs from running out of time: the dialog ends, yet the second answer, "Cancel"
// here, must not be sent.
TEST_F(UserInteractionDialogTest, WithdrawnRequestClosesWithoutAReply) {
  host_->Open(Body("ALERT", "A7", "OK", "Cancel"));
  ASSERT_NE(host_->Shown(0), nullptr);
  host_->Withdraw(0);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_TRUE(controller_->replies().empty());
}

// Checks the place of three equally high dialogs, then answers them from the top down, so that
// each nested loop can return as soon as its own dialog closes.
TEST_F(UserInteractionDialogTest, ThreeDialogsStackUpwardsFromTheLowerRightAndUnstack) {
  for (const char* id : {"R1", "R2", "R3"}) host_->Open(Body("REQUEST", id, "Accept", "Decline"));
  std::vector<UserInteractionDialog*> dialogs;
  for (std::size_t i = 0; i < 3; ++i) {
    dialogs.push_back(host_->Shown(i));
    ASSERT_NE(dialogs.back(), nullptr);
  }
  // The stack starts 20 pixels above the bottom of a screen 1080 high, at 1060.
  const int bottom = 1080 - 20;
  int expectedTop = bottom;
  for (UserInteractionDialog* dialog : dialogs) {
    // Going up by 170 for each dialog gives tops of 890, 720 and 550, each dialog's bottom being
    // the top of the one below it.
    expectedTop -= 170;
    EXPECT_EQ(dialog->stackedHeight(), 170);
    const plat::Rect rect = ui::WindowRect(dialog->window());
    // All share the same columns, 3640 to 3820: 180 wide and 20 short of the right edge of a
    // screen 3840 wide.
    EXPECT_EQ(rect, (plat::Rect{3840 - 200, expectedTop, 3840 - 20, expectedTop + 170}));
  }
  // The topmost of the stack first: each ends inside the one before.
  Click(dialogs[2], D::kCancel);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  Click(dialogs[1], D::kOk);
  Click(dialogs[0], D::kOk);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 3; }));
  EXPECT_EQ(controller_->replies(),
            (std::vector<std::string>{"REQUEST/R3/Decline", "REQUEST/R2/Accept", "REQUEST/R1/Accept"}));
}

// The awkward order: the lower dialog is answered while the upper one's loop still runs inside its
// own.
TEST_F(UserInteractionDialogTest, AnsweringALowerDialogFirstLeavesTheOneAboveOpen) {
  host_->Open(Body("REQUEST", "R1", "Accept", "Decline"));
  host_->Open(Body("REQUEST", "R2", "Accept", "Decline"));
  UserInteractionDialog* lower = host_->Shown(0);
  UserInteractionDialog* upper = host_->Shown(1);
  ASSERT_TRUE(lower && upper);
  Click(lower, D::kOk);
  // Waits for the reply and not for ended(): the lower dialog's loop can't return before the upper
  // one's, which is nested in it, so waiting for an end here would hang until the limit.
  ASSERT_TRUE(WaitFor([&] { return controller_->replies().size() == 1; }));
  EXPECT_TRUE(upper->IsOpen());
  EXPECT_TRUE(ui::IsVisible(upper->window()));
  Click(upper, D::kCancel);
  // Once the upper dialog is answered both loops unwind, which takes the count straight to 2.
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 2; }));
  EXPECT_EQ(controller_->replies(), (std::vector<std::string>{"REQUEST/R1/Accept", "REQUEST/R2/Decline"}));
}

// Four nested loops, two of them belonging to dialogs already withdrawn, must all return when the
// GUI quits. Neither withdrawing nor quitting may send a reply.
TEST_F(UserInteractionDialogTest, TheEndOfTheGuiEndsEveryLoopAlsoOfDialogsWithdrawnUnderOthers) {
  for (const char* id : {"A1", "A2", "A3", "A4"}) host_->Open(Body("ALERT", id, "OK", "Cancel"));
  std::vector<UserInteractionDialog*> dialogs;
  for (std::size_t i = 0; i < 4; ++i) {
    dialogs.push_back(host_->Shown(i));
    ASSERT_NE(dialogs.back(), nullptr);
  }
  // Withdrawn under the ones above, they go out of sight and wait for those.
  host_->Withdraw(0);
  host_->Withdraw(2);
  // IsOpen() is what can be waited for here; the loops of A1 and A3 are still held by that of A4,
  // the innermost.
  ASSERT_TRUE(WaitFor([&] { return !dialogs[0]->IsOpen() && !dialogs[2]->IsOpen(); }));
  EXPECT_TRUE(dialogs[3]->IsOpen());
  host_->Quit();
  EXPECT_TRUE(WaitFor([&] { return host_->LoopEnded(); }));
  EXPECT_TRUE(controller_->replies().empty());
}

// Opened with 100 in place of Open's default, the dialog must still appear, with its top at 100.
// It reports a stacked height of 0, where a dialog with room reports 170, and it isn't kept above
// other windows.
TEST_F(UserInteractionDialogTest, DialogWithoutRoomOverlapsTheStackAndAddsNothing) {
  host_->Open(Body("INFO", "I1", "OK"), 100);
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->stackedHeight(), 0);
  EXPECT_EQ(ui::WindowRect(dialog->window()).top, 100);
  EXPECT_FALSE(ui::IsTopmost(dialog->window()));
  Click(dialog, D::kMiddle);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

// A request type and the window title it must produce.
struct TitleCase {
  const char* type;
  const char* title;
};
void PrintTo(const TitleCase& c, std::ostream* out) { *out << c.type; }

class DialogTitle : public UserInteractionDialogTest, public testing::WithParamInterface<TitleCase> {};

// Two answers are given for every type, INFO included, because a lone answer would show the middle
// control and leave no kOk to click.
TEST_P(DialogTitle, SaysWhatKindOfMessageItIs) {
  host_->Open(Body(GetParam().type, "X1", "OK", "Cancel"));
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(ui::Title(dialog->window()), GetParam().title);
  Click(dialog, D::kOk);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

// INFO alone has a title of its own; the three other types share one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogTitle,
    testing::Values(TitleCase{"INFO", "Norv Message"}, TitleCase{"ALERT", "Zederid Request"},
                    TitleCase{"REQUEST", "Zederid Request"}, TitleCase{"UPGRADE", "Zederid Request"}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.type); });

// A message longer than a line shows on two lines (the second cut with
// "..." when even they are not enough), on the screen.
TEST_F(UserInteractionDialogTest, ALongMessageShowsOnTwoLines) {
  std::string body = Body("INFO", "I1", "OK");
  const std::string plain = "<display>Join the meeting?</display>";
  // The search text must match the message that Body() writes. If that wording changes, find()
  // gives npos and replace() throws, so the test fails instead of quietly checking a short
  // message.
  body.replace(body.find(plain), plain.size(),
               "<display>Your presentation is being shared with everybody in the meeting room now</display>");
  host_->Open(body);
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  const plat::Rect face = ui::WindowRect(dialog->window());
  // Light text in the band of each line: the box starts 28 below the face's
  // top, 20 in from its left edge, and lines are about 16 pixels high.
  const auto lit = [&](const testsupport::RootScreenshot& shot, int from, int to) {
    int count = 0;
    for (int y = face.top + from; y < face.top + to; ++y) {
      for (int x = face.left + 20; x < face.left + 160; ++x) {
        const long long rgb = shot.At(x, y);
        // A pixel counts as text when red, green and blue are all above 0xC0; negative values from
        // At() are skipped before the channels are taken apart.
        if (rgb >= 0 && (rgb & 0xFF) > 0xC0 && ((rgb >> 8) & 0xFF) > 0xC0 && ((rgb >> 16) & 0xFF) > 0xC0) ++count;
      }
    }
    return count;
  };
  testsupport::TempDir dir;
  testsupport::RootScreenshot shot;
  // Each try takes a new picture, since the text may not be painted yet when the dialog is first
  // reported as shown. The second band begins at 52, below where a first line of 16 pixels from 28
  // ends, so a message on one line can't satisfy both.
  EXPECT_TRUE(WaitFor([&] {
    return testsupport::GrabRoot(server_, dir.File("dialog.ppm"), shot) && lit(shot, 30, 44) > 20 && lit(shot, 52, 62) > 20;
  }));
  Click(dialog, D::kMiddle);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

class DialogChime : public UserInteractionDialogTest, public testing::WithParamInterface<bool> {};

TEST_P(DialogChime, PlaysOnlyWithChimesEnabled) {
  // The recording sink and the chimes setting have to be in place before the request is opened,
  // because the sound belongs to the opening.
  auto sink = std::make_shared<plat::sound::RecordingSink>();
  plat::sound::SetSink(sink);
  controller_->chimes = GetParam();
  host_->Open(Body("INFO", "I1", "OK"));
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  // Read without waiting: the sound must have been played by the time Shown() returns, once with
  // chimes enabled and not at all without.
  EXPECT_EQ(sink->played(), GetParam() ? std::vector<int>{156} : std::vector<int>{});
  Click(dialog, D::kMiddle);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogChime, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Enabled" : "Disabled");
});

// From the keyboard, under a window manager: the dialog that shows gets the
// keyboard, and Esc answers as its close box does (the second answer), also
// while the pointer rests on one of its buttons; the dialog leaves the
// screen. Keys go through XTEST to wherever the window manager put the
// focus.
struct KeyCase {
  const char* name;
  std::string body;
  int pointerOn;  // a control, or 0: away from the dialog
  const char* keys;
  std::vector<std::string> replies;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// Runs under Openbox because focus, the active window and the handling of Alt+F4 are the window
// manager's work; a bare X server offers none of them.
class DialogKeys : public UserInteractionDialogTest, public testing::WithParamInterface<KeyCase> {
 protected:
  DialogKeys() : UserInteractionDialogTest(xtest::WithOpenbox()) {}
};

// Waits for the focus, places the pointer, sends the keys and then checks the reply and that the
// picture of the dialog is gone.
TEST_P(DialogKeys, EscapeAnswersAsTheCloseBox) {
  const KeyCase& c = GetParam();
  host_->Open(c.body);
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    const std::string active = Tool({"xdotool", "getactivewindow"});
    // The keys go to whichever window has the focus, so they must not be sent before this dialog
    // is the active one. The test for empty output comes first because stoull() throws on an empty
    // string.
    return !active.empty() && std::stoull(active) == dialog->window();
  }));
  if (c.pointerOn) {
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", "--window", xtest::Hex(dialog->controlWindow(c.pointerOn)),
                           "70", "11"}),
              0);
  } else {
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", "0", "0"}), 0);
  }
  // Taken while the window exists; the comparisons after its closing still need the rectangle.
  const plat::Rect face = ui::WindowRect(dialog->window());
  // The screen where the face is looks like the bare screen 200 pixels to
  // its left (the same even step through the root's pattern).
  testsupport::TempDir dir;
  // A face 180 wide compared with the strip 200 to its left never meets itself: the strip ends 20
  // pixels before the face begins. One differing pixel is enough to make the result false.
  auto bare = [&](const testsupport::RootScreenshot& shot) {
    int same = 0, all = 0;
    for (int y = face.top; y < face.bottom; ++y) {
      for (int x = face.left; x < face.right; ++x) {
        ++all;
        if (shot.At(x, y) == shot.At(x - 200, y)) ++same;
      }
    }
    return same == all;
  };
  testsupport::RootScreenshot before;
  ASSERT_TRUE(testsupport::GrabRoot(server_, dir.File("before.ppm"), before));
  // Shows that the comparison can tell a dialog from the bare screen; otherwise the final check
  // could pass without proving anything.
  EXPECT_FALSE(bare(before));

  ASSERT_EQ(server_.Run(xtest::XdotoolKeys(c.keys)), 0);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_EQ(controller_->replies(), c.replies);
  EXPECT_FALSE(dialog->IsOpen());

  // Gone from the picture.
  testsupport::RootScreenshot after;
  // Repeated until it holds, as the root may be repainted some time after the dialog has closed.
  EXPECT_TRUE(WaitFor([&] { return testsupport::GrabRoot(server_, dir.File("after.ppm"), after) && bare(after); }));
}

// Escape stands for the second action even where no such button is shown: the ALERT with one
// answer replies with an empty one. With the pointer on kOk the answer must still be Decline, so
// the key is not taken as a press of the button under the pointer.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogKeys,
    testing::Values(
        KeyCase{"EscapeDeclinesARequest", Body("REQUEST", "R1", "Accept", "Decline"), 0, "Escape",
                {"REQUEST/R1/Decline"}},
        KeyCase{"EscapeWithThePointerOnAButton", Body("REQUEST", "R1", "Accept", "Decline"), D::kOk, "Escape",
                {"REQUEST/R1/Decline"}},
        KeyCase{"EscapeOnAnAlertRepliesTheEmptySecondAction", Body("ALERT", "A1", "Got it"), 0, "Escape",
                {"ALERT/A1/"}},
        KeyCase{"EscapeClosesAnInfoWithoutAReply", Body("INFO", "I1", "OK"), D::kMiddle, "Escape", {}},
        KeyCase{"AltF4IsTheCloseBox", Body("UPGRADE", "U1", "Install", "Later"), 0, "alt+F4",
                {"UPGRADE/U1/Later"}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace
