/*
 * Runs real modal dialogs on a test X server and answers them as a person would, with keys, clicks
 * and a window manager's close request. DoModal and MessageBox block their caller, so each test
 * that shows a dialog starts a second thread first; that thread finds the window by its title,
 * acts on it with command-line tools, and is joined before its findings are checked. The
 * parameterised cases compare the returned control id with the button chosen, while other tests
 * cover layout, the owner's enabled state, quit handling and the focus frame.
 */
#include "platform/Dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/RootScreenshot.h"
#include "support/TempDir.h"

#include "platform/MessageBox.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;
using namespace std::chrono_literals;
using xtest::Hex;

// What a person does to a shown dialog: keys, or a click on a control.
struct Act {
  // When this is set, Do sends the keys and ignores click, so a click needs a null here, as in
  // {nullptr, kIdYes}.
  const char* keys = nullptr;  // xdotool key names, space-separated
  int click = 0;               // a control id
};

class DialogTest : public xtest::XServerTest {
 protected:
  using XServerTest::XServerTest;

  // The shown window with that title; 0 when none shows within the bound.
  WindowId FindShown(const std::string& title) {
    // Polls every 5 ms for up to 30 s, because the searching thread usually starts before the
    // dialog is on screen.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The ^ and $ anchors demand the whole title, so a window whose title merely contains it
      // does not match.
      const std::string out = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      // The tool prints decimal ids, one per line; stoull stops at the first newline and so takes
      // the first match.
      if (!out.empty()) return std::stoull(out);
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  // Performs one act on a window. The template must be the one the window was built from, since a
  // click's position is computed from it and not read from the screen.
  void Do(WindowId window, const DialogTemplate& tmpl, const Act& act) {
    if (act.keys) {
      Tool(xtest::XdotoolKeys(act.keys, window));
      return;
    }
    for (const DialogControl& control : tmpl.controls) {
      if (control.id != act.click) continue;
      // Template rectangles are in dialog units, so they are converted to pixels before the
      // midpoint is taken; mousemove then reads that point relative to the window's own corner.
      const Rect r = DialogUnitsToPixels(tmpl, control.rect);
      Tool({"xdotool", "mousemove", "--window", Hex(window), std::to_string((r.left + r.right) / 2),
            std::to_string((r.top + r.bottom) / 2), "click", "1"});
    }
  }
};

struct BoxCase {
  const char* name;
  Buttons buttons;
  unsigned flags;
  std::vector<Act> acts;
  int expected;
};

// GoogleTest finds this by its name and prints the case's name in failure messages instead of the
// struct's raw bytes.
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class MessageBoxTest : public DialogTest, public testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxTest, AnswersTheButtonThePersonChose) {
  const BoxCase& c = GetParam();
  const std::string text = "Another meeting is running. Leave it and join the new one? Grüße ✓";
  // The case name makes each caption unique, so FindShown cannot pick up the box of another case.
  const std::string caption = std::string("Box ") + c.name;
  // Built from the same arguments as the MessageBox call below, so that Do can look up where each
  // button lies.
  const DialogTemplate tmpl = MessageBoxTemplate(text, caption, c.buttons, c.flags);
  // Must start before MessageBox, which holds this thread until the box is answered.
  std::thread person([&] {
    const WindowId window = FindShown(caption);
    if (!window) return;
    for (const Act& act : c.acts) Do(window, tmpl, act);
  });
  EXPECT_EQ(MessageBox(0, text, caption, c.buttons, c.flags), c.expected);
  person.join();
}

// A case may chain acts: WithoutCancelEscapeIsIgnored sends Escape and then clicks Yes, so kIdYes
// comes back only if the box survived the Escape. In TabMovesTheFocusOn the focus starts on Yes,
// Tab takes it to No, and Return presses that. The lambda turns each case's name into the test's
// suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Person, MessageBoxTest,
    testing::Values(BoxCase{"OkByReturn", Buttons::Ok, 0, {{"Return"}}, kIdOk},
                    BoxCase{"OkAloneTakesEscapeAsOk", Buttons::Ok, 0, {{"Escape"}}, kIdOk},
                    BoxCase{"EscapeIsCancel", Buttons::OkCancel, 0, {{"Escape"}}, kIdCancel},
                    BoxCase{"ClickOnCancel", Buttons::OkCancel, 0, {{nullptr, kIdCancel}}, kIdCancel},
                    BoxCase{"SecondButtonAsDefault", Buttons::OkCancel, kDefButton2, {{"Return"}}, kIdCancel},
                    BoxCase{"TabMovesTheFocusOn", Buttons::YesNoCancel, 0, {{"Tab Return"}}, kIdNo},
                    BoxCase{"WithoutCancelEscapeIsIgnored", Buttons::YesNo, 0, {{"Escape"}, {nullptr, kIdYes}},
                            kIdYes},
                    BoxCase{"ClickOnTheThirdButton", Buttons::AbortRetryIgnore, 0, {{nullptr, kIdIgnore}},
                            kIdIgnore}),
    [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

TEST(MessageBoxLayoutTest, ButtonsInARowUnderTheTextAndInsideTheBox) {
  // The 400 letters without a space force the layout to cope with a word far too long for one
  // line.
  const DialogTemplate tmpl = MessageBoxTemplate(std::string(400, 'x') + " end", "Long", Buttons::YesNoCancel);
  // Control 0 is the text and controls 1 to 3 are the buttons, an order the checks below rely on.
  ASSERT_EQ(tmpl.controls.size(), 4u);
  const Rect text = tmpl.controls[0].rect;
  EXPECT_LE(text.right, tmpl.size.w);
  for (std::size_t i = 1; i < 4; ++i) {
    const Rect r = tmpl.controls[i].rect;
    EXPECT_GE(r.top, text.bottom);
    EXPECT_LE(r.bottom, tmpl.size.h);
    EXPECT_EQ(r.top, tmpl.controls[1].rect.top);
    // Each button must start strictly to the right of the one before, so no two overlap or touch.
    if (i > 1) { EXPECT_GT(r.left, tmpl.controls[i - 1].rect.right); }
  }
  EXPECT_EQ(tmpl.controls[1].kind, ControlKind::DefPushButton);
  // The wrapped text fits the height it was given.
  const Rect pixels = DialogUnitsToPixels(tmpl, text);
  EXPECT_LE(MeasureWrapped(tmpl.controls[0].text, tmpl.font, static_cast<int>(pixels.Width())).h, pixels.Height());
}

class DialogWithWindowManagerTest : public DialogTest {
 protected:
  DialogWithWindowManagerTest() : DialogTest(xtest::WithOpenbox()) {}
};

struct Idle : WindowHandler {
  std::optional<std::intptr_t> OnMessage(WindowId, Message&) override { return std::nullopt; }
};

// The close box answers Cancel; the owner is disabled only meanwhile, and
// the box belongs to it.
TEST_F(DialogWithWindowManagerTest, CloseBoxIsCancelAndTheOwnerIsDisabledMeanwhile) {
  Idle idle;
  WindowSpec spec;
  spec.className = "Zederid window";
  spec.title = "Owner";
  spec.rect = Rect{100, 100, 900, 700};
  spec.style = kStyleCaption | kStyleVisible;
  const WindowId owner = Create(spec, &idle);
  // The owner must be on screen before the box opens.
  ASSERT_TRUE(xtest::RunUntil([&] { return IsVisible(owner); }));
  std::atomic<bool> ownerDisabled{false};
  std::string transientFor;
  std::thread person([&] {
    const WindowId window = FindShown("Closing");
    if (!window) return;
    // Both facts about the owner are read before the close request, because the owner is enabled
    // again once the box has gone.
    ownerDisabled = !IsWindowEnabled(owner);
    transientFor = Prop(window, "WM_TRANSIENT_FOR");
    // Asks the window manager to close the window, as a click on its close box would; -i makes
    // wmctrl take the argument as a window id, not a title.
    Tool({"wmctrl", "-i", "-c", Hex(window)});
  });
  EXPECT_EQ(MessageBox(owner, "Close me", "Closing", Buttons::OkCancel), kIdCancel);
  person.join();
  EXPECT_TRUE(ownerDisabled);
  EXPECT_NE(transientFor.find(Hex(owner)), std::string::npos) << transientFor;
  EXPECT_TRUE(IsWindowEnabled(owner));
  Destroy(owner);
}

// An OK/Cancel dialog from a template, run on a thread of its own as the
// meeting window runs it, with a check box the handler reads at OK.
TEST_F(DialogTest, ATemplateDialogOnItsOwnThreadWithACheckBox) {
  constexpr int kMessage = 1002;
  constexpr int kRemember = 1003;
  DialogTemplate tmpl;
  tmpl.title = "Switch meeting";
  tmpl.size = Size{262, 86};
  tmpl.controls = {{ControlKind::DefPushButton, kIdOk, Rect{149, 65, 199, 79}, "OK"},
                   {ControlKind::PushButton, kIdCancel, Rect{205, 65, 255, 79}, "Cancel"},
                   {ControlKind::Static, kMessage, Rect{7, 7, 255, 40}, ""},
                   {ControlKind::CheckBox, kRemember, Rect{7, 45, 140, 57}, "Remember"}};
  struct Handler : DialogHandler {
    // Fills the message, which the template leaves empty, and relabels the OK button; its id stays
    // kIdOk, so the result does not change.
    void OnInit(Dialog& dialog) override {
      dialog.SetText(kMessage, "Leave this meeting for the new one?");
      dialog.SetText(kIdOk, "Switch");
    }
    // Runs for the check box as well as the buttons, hence the test on id. With false returned, a
    // click on the box leaves the dialog open while OK ends it with kIdOk.
    bool OnCommand(Dialog& dialog, int id) override {
      if (id == kIdOk) remembered = dialog.Checked(kRemember);
      return false;
    }
    std::atomic<bool> remembered{false};
  } handler;

  Idle idle;
  WindowSpec spec;
  spec.title = "Meeting";
  spec.rect = Rect{0, 0, 1048, 552};
  spec.style = kStyleCaption | kStyleVisible;
  const WindowId owner = Create(spec, &idle);
  std::atomic<bool> ownerDisabled{false};
  // The dialog has its own thread while the test's thread serves the owner in RunLoop. The result
  // travels back as the quit code, so RunLoop returns what DoModal returned.
  std::thread dialogThread([&] {
    const int result = DoModal(tmpl, handler, owner);
    CloseThreadDisplay();
    PostQuitTo(owner, result);
  });
  std::thread person([&] {
    const WindowId window = FindShown("Switch meeting");
    if (!window) return;
    ownerDisabled = !IsWindowEnabled(owner);
    // Tick first, then OK: the handler reads the check box at the moment OK arrives.
    Do(window, tmpl, Act{nullptr, kRemember});
    Do(window, tmpl, Act{nullptr, kIdOk});
  });
  EXPECT_EQ(RunLoop(), kIdOk);
  person.join();
  dialogThread.join();
  EXPECT_TRUE(handler.remembered);
  EXPECT_TRUE(ownerDisabled);
  EXPECT_TRUE(IsWindowEnabled(owner));
  Destroy(owner);
}

// A quit for the loop around the dialog cancels the dialog and still ends
// that loop.
TEST_F(DialogTest, AQuitForTheOuterLoopCancelsAndIsPassedOn) {
  struct Opener : WindowHandler {
    std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
      if (m.id != kMsgUser) return std::nullopt;
      // Opening the box inside a message handler nests its loop within RunLoop, which is the
      // situation under test.
      result = MessageBox(0, "Waiting", "Outer quit", Buttons::YesNo);
      return 0;
    }
    // Stays -1 if the box was never opened, which no button id in the check below matches.
    int result = -1;
  } opener;
  const WindowId window = Create(&opener);
  Message open;
  open.id = kMsgUser;
  // Posted before RunLoop starts, so the message waits in the queue and opens the box once the
  // loop runs.
  ASSERT_TRUE(Post(window, std::move(open)));
  std::thread other([&] {
    if (FindShown("Outer quit")) PostQuitTo(window, 9);
  });
  // The quit reaches the box's inner loop first. That loop gives kIdCancel, though a Yes/No box
  // has no such button, and the 9 still ends this outer loop.
  EXPECT_EQ(RunLoop(), 9);
  other.join();
  EXPECT_EQ(opener.result, kIdCancel);
  Destroy(window);
}

// A prompt laid out as the client's have it: text, a check box, then the
// default button and Cancel. The keyboard alone reaches and ticks the box
// and answers; keys go through XTEST to the window the window manager
// focused, as a person's do.
struct KeyCase {
  const char* name;
  const char* keys;
  int result;
  bool ticked;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class DialogKeyboardTest : public DialogWithWindowManagerTest, public testing::WithParamInterface<KeyCase> {
 protected:
  static constexpr int kBox = 1019;
  static DialogTemplate Prompt(const std::string& title) {
    DialogTemplate tmpl;
    tmpl.title = title;
    tmpl.size = Size{342, 79};
    tmpl.controls = {{ControlKind::Static, -1, Rect{8, 7, 335, 31}, "Would you like to download the plugin now?"},
                     {ControlKind::CheckBox, kBox, Rect{7, 33, 125, 43}, "Do not show this message again"},
                     {ControlKind::DefPushButton, kIdOk, Rect{118, 58, 168, 72}, "Download"},
                     {ControlKind::PushButton, kIdCancel, Rect{174, 58, 224, 72}, "Cancel"}};
    return tmpl;
  }
  struct Handler : DialogHandler {
    bool OnCommand(Dialog& dialog, int id) override {
      // Reads the box at Cancel too, so cases that end with Escape can also check the tick.
      if (id == kIdOk || id == kIdCancel) ticked = dialog.Checked(kBox);
      return false;
    }
    std::atomic<bool> ticked{false};
  };
  // The dialog with that title once the window manager gave it the keyboard.
  WindowId FindFocused(const std::string& title) {
    // A window that never shows gives 0 and skips the loop; otherwise the wait for focus gets a
    // fresh 30 s.
    const WindowId window = FindShown(title);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (window && std::chrono::steady_clock::now() < deadline) {
      const std::string active = Tool({"xdotool", "getactivewindow"});
      if (!active.empty() && std::stoull(active) == window) return window;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }
};

TEST_P(DialogKeyboardTest, TheKeyboardReachesEveryControlAndAnswers) {
  const KeyCase& c = GetParam();
  const std::string title = std::string("Keys ") + c.name;
  Handler handler;
  std::atomic<bool> focused{false};
  std::thread person([&] {
    if (!FindFocused(title)) return;
    // Tells a dialog that never got the keyboard apart from one that answered the keys wrongly.
    focused = true;
    Tool(xtest::XdotoolKeys(c.keys));
  });
  EXPECT_EQ(DoModal(Prompt(title), handler, 0), c.result);
  person.join();
  EXPECT_TRUE(focused);
  EXPECT_EQ(handler.ticked, c.ticked);
}

// Focus starts on Download and the order is check box, Download, Cancel, wrapping at both ends. So
// "Tab Tab space Tab Return" goes to Cancel, round to the box, ticks it, moves to Download and
// presses it: kIdOk, ticked. "shift+Tab shift+Tab Return" goes to the box, then wraps back to
// Cancel: kIdCancel, unticked.
INSTANTIATE_TEST_SUITE_P(
    Person, DialogKeyboardTest,
    testing::Values(KeyCase{"ReturnIsTheDefaultButton", "Return", kIdOk, false},
                    KeyCase{"TabReachesTheCheckBoxAndSpaceTicksIt", "Tab Tab space Tab Return", kIdOk, true},
                    KeyCase{"ShiftTabGoesBack", "shift+Tab space Escape", kIdCancel, true},
                    KeyCase{"ShiftTabTwiceIsCancel", "shift+Tab shift+Tab Return", kIdCancel, false},
                    KeyCase{"ReturnOnTheCheckBoxPressesTheDefault", "shift+Tab space Return", kIdOk, true},
                    KeyCase{"SpaceTwiceUnticks", "shift+Tab space space Tab Tab space", kIdCancel, false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Where the keyboard is shows on the picture: the focus frame moves from
// the default button to the check box.
TEST_F(DialogKeyboardTest, TheFocusShowsOnTheCheckBox) {
  constexpr std::uint32_t kFocusBlue = 0x0078D7;
  const DialogTemplate tmpl = Prompt("Focus frame");
  Handler handler;
  testsupport::TempDir dir;
  // Focus-coloured pixels inside each control's rectangle, grown by 2.
  auto framed = [&](const Rect& window, int id) {
    testsupport::RootScreenshot shot;
    // A failed grab gives -1, which the polling loops below treat like "no frame yet" and try
    // again.
    if (!testsupport::GrabRoot(server_, dir.File("shot.ppm"), shot)) return -1;
    const Rect r = DialogUnitsToPixels(tmpl, [&] {
      for (const DialogControl& control : tmpl.controls)
        if (control.id == id) return control.rect;
      return Rect{};
    }());
    int count = 0;
    // The margin of 2 on each side catches a frame drawn just outside the control; a control of
    // 100 by 20 pixels is scanned as 104 by 24.
    for (int y = r.top - 2; y < r.bottom + 2; ++y)
      for (int x = r.left - 2; x < r.right + 2; ++x)
        if (testsupport::NearRgb(shot.At(window.left + x, window.top + y), kFocusBlue)) ++count;
    return count;
  };
  // Starting at -1 makes the checks for exactly 0 fail when the other thread gave up before
  // measuring.
  std::atomic<int> boxBefore{-1}, okBefore{-1}, boxAfter{-1}, okAfter{-1};
  std::thread person([&] {
    const WindowId window = FindFocused("Focus frame");
    if (!window) return;
    const Rect at = WindowRect(window);
    // Drawn once shown; the bound only ends a hung test.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      okBefore = framed(at, kIdOk);
    } while (okBefore <= 0 && std::chrono::steady_clock::now() < deadline);
    // Measured only after the button's frame has appeared, so a 0 here means the box is unframed
    // and not that nothing is drawn yet.
    boxBefore = framed(at, kBox);
    Tool(xtest::XdotoolKeys("shift+Tab"));
    do {
      boxAfter = framed(at, kBox);
    } while (boxAfter <= 0 && std::chrono::steady_clock::now() < deadline);
    // Waiting for the new frame first gives the old one time to go; the count must then be 0.
    okAfter = framed(at, kIdOk);
    // Ends the dialog, so that DoModal below returns kIdCancel and the thread can be joined.
    Tool(xtest::XdotoolKeys("Escape"));
    CloseThreadDisplay();
  });
  EXPECT_EQ(DoModal(tmpl, handler, 0), kIdCancel);
  person.join();
  EXPECT_GT(okBefore, 0);
  EXPECT_EQ(boxBefore, 0);
  EXPECT_GT(boxAfter, 0);
  EXPECT_EQ(okAfter, 0);
}

}  // namespace
