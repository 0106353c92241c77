#include "platform/Dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/MessageBox.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;
using namespace std::chrono_literals;
using xtest::Hex;

// What a person does to a shown dialog: keys, or a click on a control.
struct Act {
  const char* keys = nullptr;  // xdotool key names, space-separated
  int click = 0;               // a control id
};

class DialogTest : public xtest::XServerTest {
 protected:
  using XServerTest::XServerTest;

  // The shown window with that title; 0 when none shows within the bound.
  WindowId FindShown(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      if (!out.empty()) return std::stoull(out);
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  void Do(WindowId window, const DialogTemplate& tmpl, const Act& act) {
    if (act.keys) {
      Tool(xtest::XdotoolKeys(act.keys, window));
      return;
    }
    for (const DialogControl& control : tmpl.controls) {
      if (control.id != act.click) continue;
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

void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class MessageBoxTest : public DialogTest, public testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxTest, AnswersTheButtonThePersonChose) {
  const BoxCase& c = GetParam();
  const std::string text = "Another meeting is running. Leave it and join the new one? Grüße ✓";
  const std::string caption = std::string("Box ") + c.name;
  const DialogTemplate tmpl = MessageBoxTemplate(text, caption, c.buttons, c.flags);
  std::thread person([&] {
    const WindowId window = FindShown(caption);
    if (!window) return;
    for (const Act& act : c.acts) Do(window, tmpl, act);
  });
  EXPECT_EQ(MessageBox(0, text, caption, c.buttons, c.flags), c.expected);
  person.join();
}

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
  const DialogTemplate tmpl = MessageBoxTemplate(std::string(400, 'x') + " end", "Long", Buttons::YesNoCancel);
  ASSERT_EQ(tmpl.controls.size(), 4u);
  const Rect text = tmpl.controls[0].rect;
  EXPECT_LE(text.right, tmpl.size.w);
  for (std::size_t i = 1; i < 4; ++i) {
    const Rect r = tmpl.controls[i].rect;
    EXPECT_GE(r.top, text.bottom);
    EXPECT_LE(r.bottom, tmpl.size.h);
    EXPECT_EQ(r.top, tmpl.controls[1].rect.top);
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
  ASSERT_TRUE(xtest::RunUntil([&] { return IsVisible(owner); }));
  std::atomic<bool> ownerDisabled{false};
  std::string transientFor;
  std::thread person([&] {
    const WindowId window = FindShown("Closing");
    if (!window) return;
    ownerDisabled = !IsWindowEnabled(owner);
    transientFor = Prop(window, "WM_TRANSIENT_FOR");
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
    void OnInit(Dialog& dialog) override {
      dialog.SetText(kMessage, "Leave this meeting for the new one?");
      dialog.SetText(kIdOk, "Switch");
    }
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
  std::thread dialogThread([&] {
    const int result = DoModal(tmpl, handler, owner);
    CloseThreadDisplay();
    PostQuitTo(owner, result);
  });
  std::thread person([&] {
    const WindowId window = FindShown("Switch meeting");
    if (!window) return;
    ownerDisabled = !IsWindowEnabled(owner);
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
      result = MessageBox(0, "Waiting", "Outer quit", Buttons::YesNo);
      return 0;
    }
    int result = -1;
  } opener;
  const WindowId window = Create(&opener);
  Message open;
  open.id = kMsgUser;
  ASSERT_TRUE(Post(window, std::move(open)));
  std::thread other([&] {
    if (FindShown("Outer quit")) PostQuitTo(window, 9);
  });
  EXPECT_EQ(RunLoop(), 9);
  other.join();
  EXPECT_EQ(opener.result, kIdCancel);
  Destroy(window);
}

}  // namespace
