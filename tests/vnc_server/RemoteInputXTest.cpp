// Remote control on a real X server: viewers' pointer and key events
// injected through XTest, seen by a focused window of the test's own and by
// XQueryPointer; xdotool stands for the local user, xmodmap swaps buttons.
#include <ostream>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include "platform/Input.h"
#include "support/InputRecorder.h"
#include "support/LogCapture.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/RemoteInput.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testsupport::InputRecorder;
using testsupport::XvfbServer;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

class RemoteInputXTest : public ::testing::Test {
 protected:
  RemoteInputXTest() : server_(XvfbServer::Options{kWidth, kHeight, 24}) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    recorder_ = std::make_unique<InputRecorder>(server_.display(), kWidth, kHeight);
    ASSERT_TRUE(recorder_->ok());
    capture_ = std::make_unique<DesktopCapture>(DesktopCapture::Environment::ForDisplay(server_.display()));
    ASSERT_NE(capture_->InitializeSharedArrea(0, IGUI::ALL_MONITORS), IDesktopCapture::uas_failed);
    RemoteInput::Options options;
    options.openInput = [this] {
      auto input = plat::input::Open(server_.display());
      injector_ = input.get();
      return input;
    };
    options.clock = [this] { return now_; };
    input_ = std::make_unique<RemoteInput>(options);
    session_.enabled = true;
    session_.blocked = &blocked_;
    session_.capture = capture_.get();
    // The first check takes the pointer's place for local movement.
    input_->CheckLocalMovement(session_);
    ASSERT_FALSE(blocked_);
    Rest();
    ASSERT_FALSE(blocked_);
  }

  void Rest() {
    now_ += 2s + 1ms;
    input_->CheckLocalMovement(session_);
  }

  // Each returns what the recording window saw of it.
  Lines Ptr(std::uint8_t mask, int x, int y) {
    input_->PtrEvent(session_, mask, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
    return Seen();
  }
  Lines Key(std::uint32_t keysym, bool down) {
    input_->KeyEvent(session_, down ? 1 : 0, 0, keysym);
    return Seen();
  }
  Lines Seen() {
    // A round trip on the injecting connection: everything it sent has
    // been handled before the recorder asks for its events.
    plat::Point ignored;
    if (injector_ != nullptr) injector_->GetCursorPos(ignored);
    return recorder_->Take();
  }
  // Runs an X tool, and forgets what the recorder saw of it.
  void Tool(const std::vector<std::string>& argv) {
    ASSERT_EQ(server_.Run(argv), 0) << argv[0];
    recorder_->Take();
  }
  std::pair<int, int> Pointer() { return recorder_->Pointer(); }

  testsupport::LogCapture log_;
  XvfbServer server_;
  std::unique_ptr<InputRecorder> recorder_;
  std::unique_ptr<DesktopCapture> capture_;
  plat::input::IInput* injector_ = nullptr;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::unique_ptr<RemoteInput> input_;
  bool blocked_ = false;
  RemoteInputSession session_;
};

TEST_F(RemoteInputXTest, LeftButtonPressMovesFirstAndARepeatedMaskIsAPlainMove) {
  EXPECT_EQ(Ptr(1, 100, 50), (Lines{"ButtonPress 1"}));
  EXPECT_EQ(Pointer(), std::make_pair(100, 50));
  EXPECT_EQ(Ptr(1, 640, 400), Lines{});
  EXPECT_EQ(Pointer(), std::make_pair(640, 400));
  EXPECT_EQ(Ptr(0, kWidth - 1, kHeight - 1), (Lines{"ButtonRelease 1"}));
  EXPECT_EQ(Pointer(), std::make_pair(kWidth - 1, kHeight - 1));
  EXPECT_TRUE(log_.Contains("VNCServer::PtrEvent: Mouse button:  MOUSEEVENTF_LEFTDOWN")) << log_.Dump();
}

TEST_F(RemoteInputXTest, MiddleAndRightButtonsKeepTheirRoles) {
  EXPECT_EQ(Ptr(2, 10, 10), (Lines{"ButtonPress 2"}));
  EXPECT_EQ(Ptr(6, 10, 10), (Lines{"ButtonPress 3"}));
  EXPECT_EQ(Ptr(0, 10, 10), (Lines{"ButtonRelease 3", "ButtonRelease 2"}));
}

// The viewer's buttons are logical ones; injected buttons are physical, so
// with a left-handed pointer map the viewer's left must be sent as the
// physical right to stay the sharer's logical left.
TEST_F(RemoteInputXTest, SwappedButtonsKeepTheViewersLeftTheSharersLeft) {
  Tool({"xmodmap", "-e", "pointer = 3 2 1"});
  EXPECT_EQ(Ptr(1, 20, 20), (Lines{"ButtonPress 1"}));
  EXPECT_TRUE(log_.Contains("Mouse button:  MOUSEEVENTF_RIGHTDOWN")) << log_.Dump();
  EXPECT_EQ(Ptr(0, 20, 20), (Lines{"ButtonRelease 1"}));
  EXPECT_EQ(Ptr(4, 20, 20), (Lines{"ButtonPress 3"}));
  EXPECT_TRUE(log_.Contains("Mouse button:  MOUSEEVENTF_LEFTDOWN")) << log_.Dump();
  EXPECT_EQ(Ptr(0, 20, 20), (Lines{"ButtonRelease 3"}));
}

TEST_F(RemoteInputXTest, TheWheelStepsOncePerNewlySetBit) {
  const struct {
    std::uint8_t before;
    std::uint8_t mask;
    Lines seen;
  } rows[] = {
      {0, 8, {"ButtonPress 4", "ButtonRelease 4"}},
      {8, 8, {}},
      {0, 16, {"ButtonPress 5", "ButtonRelease 5"}},
      {0, 24, {"ButtonPress 4", "ButtonRelease 4"}},
      {8, 24, {"ButtonPress 5", "ButtonRelease 5"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.before) + " then " + std::to_string(row.mask));
    Ptr(row.before, 30, 30);
    EXPECT_EQ(Ptr(row.mask, 30, 30), row.seen);
    Ptr(0, 30, 30);
  }
}

TEST_F(RemoteInputXTest, NothingIsInjectedWhileRemoteControlIsOffOrPausedOrTheWindowUnusable) {
  // A shared window that is gone from the screen.
  testsupport::XTestClient client(server_.display());
  const auto window = client.Create({100, 100, 200, 200});
  ASSERT_TRUE(client.Map(window));
  DesktopCapture windowCapture(DesktopCapture::Environment::ForDisplay(server_.display()));
  ASSERT_NE(windowCapture.InitializeSharedArrea(window, IGUI::APPLICATION), IDesktopCapture::uas_failed);
  ASSERT_TRUE(client.Unmap(window));
  recorder_->Take();

  const struct {
    const char* name;
    void (*apply)(RemoteInputSession&, IDesktopCapture*);
    bool keysPass;
  } rows[] = {
      {"disabled", [](RemoteInputSession& s, IDesktopCapture*) { s.enabled = false; }, false},
      {"paused", [](RemoteInputSession& s, IDesktopCapture*) { s.paused = true; }, false},
      // Keys neither: the test's own window, which has the keyboard, is not
      // the shared application's.
      {"window unusable", [](RemoteInputSession& s, IDesktopCapture* c) { s.capture = c; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = Pointer();
    const RemoteInputSession normal = session_;
    row.apply(session_, &windowCapture);
    EXPECT_EQ(Ptr(1, 300, 300), Lines{});
    EXPECT_EQ(Pointer(), before);
    EXPECT_EQ(Key('q', true), row.keysPass ? Lines{"KeyPress q"} : Lines{});
    EXPECT_EQ(Key('q', false), row.keysPass ? Lines{"KeyRelease q"} : Lines{});
    session_ = normal;
    // The dropped press did not count as the previous mask.
    EXPECT_EQ(Ptr(1, 310, 310), (Lines{"ButtonPress 1"}));
    EXPECT_EQ(Ptr(0, 310, 310), (Lines{"ButtonRelease 1"}));
  }
}

// Counts the events of one type (ButtonPress, KeyPress) a client's windows
// got, once the injected events have been handled; the rest are dropped.
int TakeEvents(testsupport::XTestClient& client, int type) {
  XSync(client.display(), False);
  int count = 0;
  while (XPending(client.display()) > 0) {
    XEvent event;
    XNextEvent(client.display(), &event);
    if (event.type == type) ++count;
  }
  return count;
}

// Controlling one shared application, the viewer's presses reach only what
// it was shown of that application: never another program's window over it,
// nor what lies between the application and its own pop-up. The pointer
// still goes there, and a press begun on the application is released
// wherever it ends.
TEST_F(RemoteInputXTest, PressesReachOnlyTheSharedApplication) {
  testsupport::XTestClient app(server_.display());
  testsupport::XTestClient other(server_.display());
  const auto window = app.CreateFilled({100, 100, 300, 200}, 0xaa0000);
  // Its own pop-up reaches past it: the area then takes in desktop too.
  const auto popup = app.CreateFilled({350, 250, 150, 100}, 0x00aa00, true);
  const auto cover = other.CreateFilled({200, 150, 100, 80}, 0x0000aa, true);
  ASSERT_NE(window, 0u);
  ASSERT_NE(popup, 0u);
  ASSERT_NE(cover, 0u);
  for (const auto w : {window, popup}) XSelectInput(app.display(), w, ButtonPressMask | ButtonReleaseMask);
  XSelectInput(other.display(), cover, ButtonPressMask | ButtonReleaseMask);
  app.Sync();
  other.Sync();
  DesktopCapture appCapture(DesktopCapture::Environment::ForDisplay(server_.display()));
  ASSERT_EQ(appCapture.InitializeSharedArrea(window, IGUI::APPLICATION), IDesktopCapture::uas_ok);
  ASSERT_EQ(appCapture.GetSharedRect().x, 100);
  session_.capture = &appCapture;
  TakeEvents(app, ButtonPress);
  TakeEvents(other, ButtonPress);
  recorder_->Take();

  // Area points; the area starts at the window's corner (100, 100).
  const struct {
    const char* name;
    int x, y;
    bool shared;
  } rows[] = {
      {"the application", 20, 20, true},
      {"its own pop-up", 350, 200, true},
      {"another program's window over it", 150, 80, false},
      {"the desktop beside the application", 350, 20, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::uint8_t mask : {1, 4, 8}) {
      SCOPED_TRACE(int{mask});
      EXPECT_EQ(Ptr(mask, row.x, row.y), Lines{});
      EXPECT_EQ(Pointer(), std::make_pair(row.x + 100, row.y + 100));
      EXPECT_EQ(recorder_->Buttons() != 0, row.shared && mask != 8);
      EXPECT_EQ(Ptr(0, row.x, row.y), Lines{});
      EXPECT_EQ(recorder_->Buttons(), 0u);
      EXPECT_EQ(TakeEvents(app, ButtonPress), row.shared ? 1 : 0);
      EXPECT_EQ(TakeEvents(other, ButtonPress), 0);
    }
  }

  // Held down outside, the button stays up when it is dragged in.
  EXPECT_EQ(Ptr(1, 150, 80), Lines{});
  EXPECT_EQ(Ptr(1, 20, 20), Lines{});
  EXPECT_EQ(recorder_->Buttons(), 0u);
  EXPECT_EQ(Ptr(0, 20, 20), Lines{});
  EXPECT_EQ(TakeEvents(app, ButtonPress), 0);
  // Pressed on the application and let go over the other window: released.
  EXPECT_EQ(Ptr(1, 20, 20), Lines{});
  EXPECT_EQ(Ptr(1, 150, 80), Lines{});
  EXPECT_EQ(recorder_->Buttons(), unsigned{Button1Mask});
  EXPECT_EQ(Ptr(0, 150, 80), Lines{});
  EXPECT_EQ(recorder_->Buttons(), 0u);
  EXPECT_EQ(TakeEvents(app, ButtonPress), 1);
  EXPECT_EQ(TakeEvents(other, ButtonPress), 0);

  // Held down outside and let go while remote control was paused, where
  // the release is not seen: the next press on the application goes out.
  EXPECT_EQ(Ptr(1, 150, 80), Lines{});
  session_.paused = true;
  EXPECT_EQ(Ptr(0, 150, 80), Lines{});
  session_.paused = false;
  EXPECT_EQ(Ptr(1, 20, 20), Lines{});
  EXPECT_EQ(recorder_->Buttons(), unsigned{Button1Mask});
  EXPECT_EQ(Ptr(0, 20, 20), Lines{});
  EXPECT_EQ(TakeEvents(app, ButtonPress), 1);
  EXPECT_EQ(TakeEvents(other, ButtonPress), 0);
}

// Controlling one shared application, the viewer's keys go out only while
// a window of that application has the keyboard: the sharer may have put
// another program's window (a chat, a terminal) in front meanwhile, and the
// viewer would type into it unseen.
TEST_F(RemoteInputXTest, KeysReachOnlyTheSharedApplication) {
  testsupport::XTestClient app(server_.display());
  testsupport::XTestClient other(server_.display());
  const auto window = app.CreateFilled({100, 100, 300, 200}, 0xaa0000);
  const auto dialog = app.CreateFilled({150, 150, 100, 50}, 0x00aa00);
  const auto cover = other.CreateFilled({600, 100, 200, 200}, 0x0000aa);
  ASSERT_NE(window, 0u);
  ASSERT_NE(dialog, 0u);
  ASSERT_NE(cover, 0u);
  for (const auto w : {window, dialog}) XSelectInput(app.display(), w, KeyPressMask | KeyReleaseMask);
  XSelectInput(other.display(), cover, KeyPressMask | KeyReleaseMask);
  app.Sync();
  other.Sync();
  DesktopCapture appCapture(DesktopCapture::Environment::ForDisplay(server_.display()));
  ASSERT_EQ(appCapture.InitializeSharedArrea(window, IGUI::APPLICATION), IDesktopCapture::uas_ok);
  session_.capture = &appCapture;
  const auto focus = [&](Window w) {
    XSetInputFocus(other.display(), w, RevertToNone, CurrentTime);
    other.Sync();
  };
  // The presses the application, the other program and the test's own
  // window got.
  const auto typed = [&](std::uint32_t key) {
    Lines seen = Key(key, true);
    const Lines released = Key(key, false);
    seen.insert(seen.end(), released.begin(), released.end());
    return std::make_tuple(TakeEvents(app, KeyPress), TakeEvents(other, KeyPress),
                           static_cast<int>(std::count(seen.begin(), seen.end(), "KeyPress k")));
  };
  TakeEvents(app, KeyPress);
  TakeEvents(other, KeyPress);
  recorder_->Take();

  const struct {
    const char* name;
    Window focus;
    int pointerX, pointerY;  // where the pointer is, for a focus that follows it
    bool shared;
  } rows[] = {
      {"the application", window, 0, 0, true},
      {"its dialog", dialog, 0, 0, true},
      {"another program", cover, 0, 0, false},
      {"the test's own window", recorder_->window(), 0, 0, false},
      {"nothing", None, 0, 0, false},
      {"the pointer's, over the application", PointerRoot, 120, 120, true},
      {"the pointer's, over another program", PointerRoot, 650, 150, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tool({"xdotool", "mousemove", std::to_string(row.pointerX), std::to_string(row.pointerY)});
    Rest();
    Rest();
    focus(row.focus);
    EXPECT_EQ(typed('k'), std::make_tuple(row.shared ? 1 : 0, 0, 0));
  }

  // A key held down in the application and let go after the focus moved is
  // released; one pressed while another program had the keyboard stays up.
  Tool({"xdotool", "mousemove", "0", "0"});
  Rest();
  Rest();
  focus(window);
  Key(0xFFE3, true);
  focus(cover);
  Key('m', true);
  Key(0xFFE3, false);
  focus(window);
  Key('m', false);
  EXPECT_EQ(recorder_->KeysDown(), std::vector<std::string>{});
  EXPECT_EQ(TakeEvents(app, KeyPress), 1);
  EXPECT_EQ(TakeEvents(other, KeyPress), 0);

  // A key held down in the application whose repeats come while another
  // program has the keyboard: the repeats are dropped, its release is not,
  // or the key stayed down on the sharer's desktop.
  focus(window);
  Key('n', true);
  focus(cover);
  Key('n', true);
  Key('n', false);
  EXPECT_EQ(recorder_->KeysDown(), std::vector<std::string>{});
  EXPECT_EQ(TakeEvents(app, KeyPress), 1);
  EXPECT_EQ(TakeEvents(other, KeyPress), 0);
}

// The sharer's screen locks while a viewer controls the shared application:
// the locker covers the screen and takes the keyboard, the application
// keeping the focus. What the viewer types would go into the lock screen it
// is not shown (its password field: failed unlocks, a locked account); it
// is dropped until the locker has gone.
TEST_F(RemoteInputXTest, KeysTypedWhileALockerCoversTheScreenReachNothing) {
  testsupport::XTestClient app(server_.display());
  testsupport::XTestClient locker(server_.display());
  const auto window = app.CreateFilled({100, 100, 300, 200}, 0xaa0000);
  ASSERT_NE(window, 0u);
  XSelectInput(app.display(), window, KeyPressMask | KeyReleaseMask);
  app.Sync();
  DesktopCapture appCapture(DesktopCapture::Environment::ForDisplay(server_.display()));
  ASSERT_EQ(appCapture.InitializeSharedArrea(window, IGUI::APPLICATION), IDesktopCapture::uas_ok);
  session_.capture = &appCapture;
  XSetInputFocus(app.display(), window, RevertToNone, CurrentTime);
  app.Sync();
  const auto typed = [&](std::uint32_t key) {
    Key(key, true);
    Key(key, false);
    return std::make_pair(TakeEvents(app, KeyPress), TakeEvents(locker, KeyPress));
  };
  TakeEvents(app, KeyPress);
  ASSERT_EQ(typed('k'), std::make_pair(1, 0));

  const auto lock = locker.CreateFilled({0, 0, kWidth, kHeight}, 0x000000, true);
  ASSERT_NE(lock, 0u);
  XSelectInput(locker.display(), lock, KeyPressMask | KeyReleaseMask);
  ASSERT_EQ(XGrabKeyboard(locker.display(), lock, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  locker.Sync();
  TakeEvents(locker, KeyPress);
  EXPECT_EQ(typed('k'), std::make_pair(0, 0));
  EXPECT_TRUE(log_.handler().Contains("Remote control: a key is dropped"));

  XUngrabKeyboard(locker.display(), CurrentTime);
  XDestroyWindow(locker.display(), lock);
  locker.Sync();
  EXPECT_EQ(typed('k'), std::make_pair(1, 0));
}

TEST_F(RemoteInputXTest, LocalMovementBlocksRemoteInputUntilThePointerRestedPastThePeriod) {
  Tool({"xdotool", "mousemove", "500", "500"});
  EXPECT_EQ(Ptr(1, 100, 100), Lines{});
  EXPECT_TRUE(blocked_);
  EXPECT_EQ(Key('b', true), Lines{});
  EXPECT_EQ(Pointer(), std::make_pair(500, 500));
  EXPECT_TRUE(log_.Contains("Block remote control new pos (500, 500)")) << log_.Dump();

  // Two seconds (the default period) is not longer than the period.
  now_ += 2s;
  EXPECT_EQ(Ptr(1, 100, 100), Lines{});
  now_ += 1ms;
  EXPECT_EQ(Ptr(1, 100, 100), (Lines{"ButtonPress 1"}));
  EXPECT_FALSE(blocked_);
  // Injected movement is not taken for the local user's.
  EXPECT_EQ(Ptr(0, 200, 200), (Lines{"ButtonRelease 1"}));
  EXPECT_EQ(Key('b', true), (Lines{"KeyPress b"}));
  EXPECT_EQ(Key('b', false), (Lines{"KeyRelease b"}));
  EXPECT_EQ(Pointer(), std::make_pair(200, 200));
}

// Control that ends mid-drag and mid-chord leaves nothing down on the
// sharer's desktop: the update cycle's next check lets go of what the
// controller held, and the controller's next press starts afresh.
TEST_F(RemoteInputXTest, WhatTheControllerHeldIsReleasedOnceInputMayNoLongerPass) {
  enum class End { Revoked, Paused, LocalMove };
  const struct {
    const char* name;
    End end;
  } rows[] = {
      {"revoked", End::Revoked},
      {"paused", End::Paused},
      {"local user moved the mouse", End::LocalMove},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Ptr(1, 100, 100), (Lines{"ButtonPress 1"}));
    EXPECT_EQ(Key(0xFFE3, true), (Lines{"KeyPress Control_L"}));
    EXPECT_EQ(Key(0xFFE1, true), (Lines{"KeyPress Shift_L +C"}));
    EXPECT_EQ(Ptr(1, 150, 120), Lines{});
    ASSERT_EQ(recorder_->Buttons(), unsigned{Button1Mask});
    ASSERT_EQ(recorder_->KeysDown(), (Lines{"Control_L", "Shift_L"}));

    const RemoteInputSession normal = session_;
    switch (row.end) {
      case End::Revoked: session_.enabled = false; break;
      case End::Paused: session_.paused = true; break;
      case End::LocalMove: Tool({"xdotool", "mousemove", "700", "500"}); break;
    }
    input_->CheckLocalMovement(session_);
    EXPECT_EQ(Seen(), (Lines{"KeyRelease Shift_L +S +C", "KeyRelease Control_L +C", "ButtonRelease 1"}));
    EXPECT_EQ(recorder_->Buttons(), 0u);
    EXPECT_EQ(recorder_->KeysDown(), Lines{});
    // Nothing more to let go of.
    input_->CheckLocalMovement(session_);
    EXPECT_EQ(Seen(), Lines{});

    session_ = normal;
    Rest();
    Rest();
    ASSERT_FALSE(blocked_);
    // The viewer's still-held button presses anew.
    EXPECT_EQ(Ptr(1, 100, 100), (Lines{"ButtonPress 1"}));
    EXPECT_EQ(Ptr(0, 100, 100), (Lines{"ButtonRelease 1"}));
  }
}

// Where an injected move left the cursor is asked right after it, though
// the answer is collected later: a local move in between still counts.
TEST_F(RemoteInputXTest, ALocalMoveRightAfterAnInjectedOneBlocks) {
  EXPECT_EQ(Ptr(0, 100, 100), Lines{});
  Tool({"xdotool", "mousemove", "400", "300"});
  EXPECT_EQ(Ptr(1, 100, 100), Lines{});
  EXPECT_TRUE(blocked_);
  EXPECT_EQ(Pointer(), std::make_pair(400, 300));
}

TEST_F(RemoteInputXTest, CapitalAIsTypedWithAShiftOfItsOwn) {
  EXPECT_EQ(Key(0x41, true), (Lines{"KeyPress Shift_L", "KeyPress a +S", "KeyRelease Shift_L +S"}));
  EXPECT_EQ(Key(0x41, false), (Lines{"KeyRelease a"}));
}

TEST_F(RemoteInputXTest, SmallAIsTypedWithoutTheLocallyHeldShiftWhichComesBack) {
  Tool({"xdotool", "keydown", "Shift_L"});
  EXPECT_EQ(Key(0x61, true), (Lines{"KeyRelease Shift_L +S", "KeyPress a", "KeyPress Shift_L"}));
  EXPECT_EQ(Key(0x61, false), (Lines{"KeyRelease a +S"}));
  Tool({"xdotool", "keyup", "Shift_L"});
}

// The viewer sends the characters it means; the sharer's Caps Lock must not
// turn their case round, whether the sharer holds Shift or not.
TEST_F(RemoteInputXTest, TextTypesAsSentWhateverTheSharersCapsLock) {
  const std::string text = "Hello, World 1! [x] Zy";
  for (const bool capsLock : {false, true}) {
    for (const bool shiftHeld : {false, true}) {
      SCOPED_TRACE(std::string(capsLock ? "Caps Lock on" : "Caps Lock off") + (shiftHeld ? ", Shift held" : ""));
      if (capsLock) Tool({"xdotool", "key", "Caps_Lock"});
      if (shiftHeld) Tool({"xdotool", "keydown", "Shift_L"});
      recorder_->Typed();
      for (const char c : text) {
        const std::uint32_t keysym = static_cast<unsigned char>(c);
        Key(keysym, true);
        Key(keysym, false);
      }
      EXPECT_EQ(recorder_->Typed(), text);
      if (shiftHeld) Tool({"xdotool", "keyup", "Shift_L"});
      if (capsLock) Tool({"xdotool", "key", "Caps_Lock"});
    }
  }
}

// A viewer's keypad digit types the digit, and its keypad movement key
// moves, whatever the sharer's Num Lock.
TEST_F(RemoteInputXTest, KeypadKeysTypeWhatTheViewerSentWhateverTheSharersNumLock) {
  // KP_1, KP_End, KP_Decimal, KP_Home, KP_5, KP_Begin, KP_0.
  const std::uint32_t keys[] = {0xFFB1, 0xFF9C, 0xFFAE, 0xFF95, 0xFFB5, 0xFF9D, 0xFFB0};
  for (const bool numLock : {false, true}) {
    SCOPED_TRACE(numLock ? "Num Lock on" : "Num Lock off");
    if (numLock) Tool({"xdotool", "key", "Num_Lock"});
    recorder_->Typed();
    for (const std::uint32_t keysym : keys) {
      Key(keysym, true);
      Key(keysym, false);
    }
    EXPECT_EQ(recorder_->Typed(), "1.50");
    EXPECT_EQ(recorder_->KeysDown(), Lines{});
    if (numLock) Tool({"xdotool", "key", "Num_Lock"});
  }
}

struct KeyRow {
  const char* name;
  std::uint32_t keysym;
  Lines down;
  Lines up;
};

// Case names in test output, not byte dumps.
void PrintTo(const KeyRow& row, std::ostream* out) { *out << row.name; }

class RemoteKeyXTest : public RemoteInputXTest, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(RemoteKeyXTest, TypesTheKeyOfTheKeysym) {
  EXPECT_EQ(Key(GetParam().keysym, true), GetParam().down);
  EXPECT_EQ(Key(GetParam().keysym, false), GetParam().up);
}

INSTANTIATE_TEST_SUITE_P(
    UsLayout, RemoteKeyXTest,
    ::testing::Values(
        KeyRow{"Left", 0xFF51, {"KeyPress Left"}, {"KeyRelease Left"}},
        KeyRow{"KeypadLeft", 0xFF96, {"KeyPress KP_Left"}, {"KeyRelease KP_Left"}},
        KeyRow{"Return", 0xFF0D, {"KeyPress Return"}, {"KeyRelease Return"}},
        KeyRow{"KeypadEnter", 0xFF8D, {"KeyPress KP_Enter"}, {"KeyRelease KP_Enter"}},
        KeyRow{"Delete", 0xFFFF, {"KeyPress Delete"}, {"KeyRelease Delete"}},
        KeyRow{"F24IsNotOnTheKeyboard", 0xFFD5, {}, {}},
        KeyRow{"RightControl", 0xFFE4, {"KeyPress Control_R"}, {"KeyRelease Control_R +C"}},
        KeyRow{"Digit", 0x31, {"KeyPress 1"}, {"KeyRelease 1"}},
        KeyRow{"Exclamation", 0x21, {"KeyPress Shift_L", "KeyPress 1 +S", "KeyRelease Shift_L +S"},
               {"KeyRelease 1"}},
        KeyRow{"Semicolon", 0x3B, {"KeyPress semicolon"}, {"KeyRelease semicolon"}},
        KeyRow{"Tilde", 0x7E, {"KeyPress Shift_L", "KeyPress grave +S", "KeyRelease Shift_L +S"},
               {"KeyRelease grave"}},
        KeyRow{"CapsLockSkipped", 0xFFE5, {}, {}}, KeyRow{"DelIsSkipped", 0x7F, {}, {}},
        KeyRow{"C1ControlSkipped", 0x85, {}, {}},
        // No key of the US layout has it: a spare key code is bound to it.
        KeyRow{"LatinOneWithoutAKey", 0xE9, {"KeyPress eacute"}, {"KeyRelease eacute"}}),
    [](const ::testing::TestParamInfo<KeyRow>& info) { return std::string(info.param.name); });

TEST_F(RemoteInputXTest, KeysOutsideTheTableAndLatinOneAreSkippedWithALogLine) {
  // Unicode keysyms of control characters are no keys either.
  for (const std::uint32_t keysym : {0xFFE5u, 0x7Fu, 0x80u, 0x9Fu, 0x0100001Bu, 0x0100007Fu, 0x01000085u}) {
    SCOPED_TRACE(keysym);
    log_.Clear();
    EXPECT_EQ(Key(keysym, true), Lines{});
    EXPECT_EQ(log_.Count("norv::screen_sharing_keymap::impl::Mapping::DoKeyEvent: Skipping key " +
                             std::to_string(keysym),
                         norv::log::TRACE2),
              1)
        << log_.Dump();
  }
  // A character no key types is typed on a spare key, without a line.
  log_.Clear();
  EXPECT_EQ(Key(0xE9, true), Lines{"KeyPress eacute"});
  EXPECT_FALSE(log_.Contains("Skipping key")) << log_.Dump();
  EXPECT_FALSE(log_.Contains("Special key")) << log_.Dump();
  Key(0xE9, false);
}

// Where the pointer rests when remote control is granted is no local
// movement: the controller's first event passes at once, also after the
// sharer moved the mouse while remote control was off.
TEST_F(RemoteInputXTest, GrantingRemoteControlTakesThePointersPlaceWithoutBlocking) {
  session_.enabled = false;
  input_->CheckLocalMovement(session_);
  Tool({"xdotool", "mousemove", "500", "500"});
  session_.enabled = true;
  EXPECT_EQ(Ptr(1, 100, 100), (Lines{"ButtonPress 1"}));
  EXPECT_FALSE(blocked_);
  EXPECT_EQ(Pointer(), std::make_pair(100, 100));
  EXPECT_EQ(Ptr(0, 100, 100), (Lines{"ButtonRelease 1"}));
}

TEST_F(RemoteInputXTest, ControlAltWithFunctionKeysOrBackspaceIsRefused) {
  Key(0xFFE3, true);
  Key(0xFFE9, true);
  EXPECT_EQ(Key(0xFFBE, true), Lines{});  // F1
  EXPECT_EQ(Key(0xFFC9, true), Lines{});  // F12
  EXPECT_EQ(Key(0xFF08, true), Lines{});  // BackSpace
  EXPECT_EQ(log_.Count("refused key", norv::log::WARN), 3) << log_.Dump();
  // Control and Alt with other keys pass.
  EXPECT_EQ(Key(0xFF51, true), (Lines{"KeyPress Left +C +A"}));
  Key(0xFF51, false);
  Key(0xFFE9, false);
  EXPECT_EQ(Key(0xFFBE, true), (Lines{"KeyPress F1 +C"}));
  Key(0xFFBE, false);
  Key(0xFFE3, false);
}

// The switch key held first: the modifier that would complete Ctrl+Alt is
// refused, so the server never repeats the key with both down.
struct HeldFirstRow {
  const char* name;
  std::uint32_t keys[3];     // pressed in this order
  std::size_t refusedIndex;  // the press that is refused
};
void PrintTo(const HeldFirstRow& row, std::ostream* out) { *out << row.name; }

class HeldFirstTest : public RemoteInputXTest, public testing::WithParamInterface<HeldFirstRow> {};

TEST_P(HeldFirstTest, TheCombinationIsRefusedWhateverTheOrder) {
  const HeldFirstRow& row = GetParam();
  for (std::size_t i = 0; i < 3; ++i) {
    const Lines seen = Key(row.keys[i], true);
    if (i == row.refusedIndex) {
      EXPECT_EQ(seen, Lines{}) << i;
    } else {
      EXPECT_EQ(seen.size(), 1u) << i;
    }
  }
  EXPECT_EQ(log_.Count("refused key", norv::log::WARN), 1) << log_.Dump();
  for (std::size_t i = 3; i-- > 0;) Key(row.keys[i], false);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, HeldFirstTest,
    testing::Values(HeldFirstRow{"BackSpaceControlAlt", {0xFF08, 0xFFE3, 0xFFE9}, 2},
                    HeldFirstRow{"BackSpaceAltControl", {0xFF08, 0xFFE9, 0xFFE3}, 2},
                    HeldFirstRow{"ControlF3Alt", {0xFFE3, 0xFFC0, 0xFFE9}, 2},
                    HeldFirstRow{"AltF12RightControl", {0xFFE9, 0xFFC9, 0xFFE4}, 2},
                    HeldFirstRow{"ControlAltBackSpace", {0xFFE3, 0xFFE9, 0xFF08}, 2}),
    [](const testing::TestParamInfo<HeldFirstRow>& info) { return std::string(info.param.name); });

// --- Sharers' keyboard layouts -------------------------------------------------

// The code points of UTF-8 text.
std::vector<char32_t> CodePoints(const std::string& text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return points;
}

// A viewer on X sends the keysym of the character: the legacy one where
// there is one (Cyrillic, the euro), else the Unicode keysym.
std::uint32_t KeysymOf(char32_t point) { return xkb_utf32_to_keysym(point); }

class LayoutXTest : public RemoteInputXTest {
 protected:
  void Layout(const std::string& layout) { Tool({"setxkbmap", "-layout", layout}); }

  // Types the text as a viewer does, a press and a release per character.
  void Type(const std::string& text) {
    for (const char32_t point : CodePoints(text)) {
      Key(KeysymOf(point), true);
      Key(KeysymOf(point), false);
    }
  }

  // The text the recording window's keys typed, as UTF-8.
  std::string Typed() {
    std::string text;
    for (const KeySym keysym : recorder_->TypedKeysyms()) {
      char utf8[8] = {};
      if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8) > 1) text += utf8;
    }
    return text;
  }

  // The keyboard map, key by key.
  std::string KeyboardMap() {
    std::string map;
    EXPECT_EQ(server_.Run({"xmodmap", "-pke"}, &map), 0);
    return map;
  }

  // The keys of the map now that differ from those of an earlier one.
  Lines KeysChangedSince(const std::string& before) {
    std::istringstream then(before);
    std::istringstream now(KeyboardMap());
    Lines changed;
    for (std::string a, b; std::getline(then, a) && std::getline(now, b);) {
      if (a != b) changed.push_back(b);
    }
    return changed;
  }
};

struct LayoutRow {
  const char* name;
  const char* layout;
  const char* text;
};
void PrintTo(const LayoutRow& row, std::ostream* out) { *out << row.name; }

class LayoutTextXTest : public LayoutXTest, public testing::WithParamInterface<LayoutRow> {};

// What the controller types arrives as typed, whatever the sharer's
// layout, its Caps Lock and the Shift it holds: letters that sit elsewhere,
// symbols behind Shift or AltGr, digits behind Shift, accented letters,
// another script, and characters no key of the layout has.
TEST_P(LayoutTextXTest, TextArrivesAsTyped) {
  const LayoutRow& row = GetParam();
  Layout(row.layout);
  for (const bool capsLock : {false, true}) {
    for (const bool shiftHeld : {false, true}) {
      SCOPED_TRACE(std::string(capsLock ? "Caps Lock on" : "Caps Lock off") + (shiftHeld ? ", Shift held" : ""));
      if (capsLock) Tool({"xdotool", "key", "Caps_Lock"});
      if (shiftHeld) Tool({"xdotool", "keydown", "Shift_L"});
      Typed();
      Type(row.text);
      EXPECT_EQ(Typed(), row.text);
      if (shiftHeld) Tool({"xdotool", "keyup", "Shift_L"});
      if (capsLock) Tool({"xdotool", "key", "Caps_Lock"});
      EXPECT_EQ(recorder_->KeysDown(), Lines{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTextXTest,
    testing::Values(
        LayoutRow{"Us", "us", "Hello, World! zy aq ZYAQ 1234567890 @{|}\\ #$%^&*()_+~`<>?/'\";:"},
        LayoutRow{"UsMissing", "us", "é ü ß € É Привет ☺"},
        LayoutRow{"De", "de", "zy aq ZY 1234567890 !\"§$%&/()=? @{|}\\[]~€ <>^° äöüßÄÖÜ µ"},
        LayoutRow{"DeMissing", "de", "é è ç Ñ Привет"},
        LayoutRow{"Fr", "fr", "aq zw AQ ZW 1234567890 &é\"'(-è_çà)= @{|}\\[]#~€ ù% µ£ ²"},
        LayoutRow{"FrMissing", "fr", "ß ö Ä Привет"},
        LayoutRow{"Gb", "gb", "£ \"@ #~ \\| ¬ ` €"},
        LayoutRow{"Ru", "ru", "Привет мир ПРИВЕТ ЁЖЭ 1234567890 №;%:?"},
        LayoutRow{"RuMissing", "ru", "Hello @ zq $ {}"}),
    [](const testing::TestParamInfo<LayoutRow>& info) { return std::string(info.param.name); });

struct ShortcutRow {
  const char* layout;
  std::uint32_t letter;
  const char* seen;  // the press the application gets
};
void PrintTo(const ShortcutRow& row, std::ostream* out) { *out << row.layout << '_' << char(row.letter); }

class ShortcutXTest : public LayoutXTest, public testing::WithParamInterface<ShortcutRow> {};

// Ctrl+Z, Ctrl+A... reach the application as the letter the viewer meant:
// its key on the sharer's layout, with Control only.
TEST_P(ShortcutXTest, ControlAndALetterReachTheApplicationAsThatLetter) {
  Layout(GetParam().layout);
  EXPECT_EQ(Key(0xFFE3, true), Lines{"KeyPress Control_L"});
  EXPECT_EQ(Key(GetParam().letter, true), Lines{GetParam().seen});
  Key(GetParam().letter, false);
  Key(0xFFE3, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortcutXTest,
                         testing::Values(ShortcutRow{"us", 'z', "KeyPress z +C"},
                                         ShortcutRow{"de", 'z', "KeyPress z +C"},
                                         ShortcutRow{"de", 'y', "KeyPress y +C"},
                                         ShortcutRow{"fr", 'a', "KeyPress a +C"},
                                         ShortcutRow{"fr", 'z', "KeyPress z +C"},
                                         ShortcutRow{"fr", 'q', "KeyPress q +C"},
                                         ShortcutRow{"fr", 'w', "KeyPress w +C"},
                                         // No key of ru has a c: a spare key does.
                                         ShortcutRow{"ru", 'c', "KeyPress c +C"}),
                         [](const testing::TestParamInfo<ShortcutRow>& info) {
                           return std::string(info.param.layout) + "_" + char(info.param.letter);
                         });

// The viewer's own Shift or AltGr, held for the character it sends, is let
// go for a character that needs no level shift and comes back after.
TEST_F(LayoutXTest, TheViewersHeldShiftDoesNotTurnTheLevel) {
  Layout("de");
  Key(0xFFE1, true);  // Shift_L
  Typed();
  Type("@Q:");
  EXPECT_EQ(Typed(), "@Q:");
  EXPECT_EQ(recorder_->KeysDown(), Lines{"Shift_L"});
  Key(0xFFE1, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

struct AltGrRow {
  const char* layout;
  std::uint32_t altGr;  // the keysym the viewer's AltGr key sends
};
void PrintTo(const AltGrRow& row, std::ostream* out) { *out << row.layout << '_' << std::hex << row.altGr; }

class AltGrXTest : public LayoutXTest, public testing::WithParamInterface<AltGrRow> {};

// A viewer on a layout with AltGr sends its AltGr key's keysym down
// (ISO_Level3_Shift, or Mode_switch on older maps), then the keysym of the
// character it types ('@' for AltGr+q on de), or the key or button it
// presses, then AltGr up: so do the X viewers (TigerVNC, TightVNC, ssvnc,
// gtk-vnc). Meanwhile the sharer's level three is held: AltGr+Left and
// AltGr+click reach the application with it, and characters arrive as
// sent, not shifted a level further (a viewer that sends the base keysym
// with AltGr held gets that keysym too).
TEST_P(AltGrXTest, TheViewersAltGrHoldsTheSharersLevelThree) {
  Layout(GetParam().layout);
  EXPECT_EQ(Key(GetParam().altGr, true), Lines{"KeyPress ISO_Level3_Shift"});
  EXPECT_EQ(Key(XK_Left, true), Lines{"KeyPress Left +G"});
  EXPECT_EQ(Key(XK_Left, false), Lines{"KeyRelease Left +G"});
  EXPECT_EQ(Ptr(1, 40, 40), Lines{"ButtonPress 1 +G"});
  EXPECT_EQ(Ptr(0, 40, 40), Lines{"ButtonRelease 1 +G"});
  Typed();
  Type("@€{aq");
  EXPECT_EQ(Typed(), "@€{aq");
  EXPECT_EQ(recorder_->KeysDown(), Lines{"ISO_Level3_Shift"});
  EXPECT_EQ(Key(GetParam().altGr, false), Lines{"KeyRelease ISO_Level3_Shift +G"});
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, AltGrXTest,
                         testing::Values(AltGrRow{"de", XK_ISO_Level3_Shift}, AltGrRow{"fr", XK_ISO_Level3_Shift},
                                         AltGrRow{"us", XK_ISO_Level3_Shift}, AltGrRow{"de", XK_Mode_switch},
                                         AltGrRow{"us", XK_Mode_switch}),
                         [](const testing::TestParamInfo<AltGrRow>& info) {
                           return std::string(info.param.layout) +
                                  (info.param.altGr == XK_Mode_switch ? "_ModeSwitch" : "_Level3Shift");
                         });

// Control ends while the viewer holds AltGr: the sharer's level three is
// let go with the rest.
TEST_F(LayoutXTest, TheViewersHeldAltGrIsLetGoWhenControlEnds) {
  Layout("de");
  Key(XK_ISO_Level3_Shift, true);
  ASSERT_EQ(recorder_->KeysDown(), Lines{"ISO_Level3_Shift"});
  session_.enabled = false;
  input_->CheckLocalMovement(session_);
  EXPECT_EQ(Seen(), Lines{"KeyRelease ISO_Level3_Shift +G"});
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

struct ModifierRow {
  const char* name;
  std::vector<std::string> setup;  // the tools that make the sharer's keyboard
  std::uint32_t keysym;            // the viewer's modifier
  Lines press;                     // what its press brings
  const char* held;                // the state a key pressed meanwhile comes with
};
void PrintTo(const ModifierRow& row, std::ostream* out) { *out << row.name; }

class ModifierXTest : public LayoutXTest, public testing::WithParamInterface<ModifierRow> {};

// Each modifier of the table the viewer holds holds one of the sharer's:
// its own side's key, else the other side's where the layout lacks it
// (AltGr sits where the right Alt was on de, fr and gb), so that Alt+Tab
// and the like arrive whichever side the viewer pressed. Meta, what X's
// maps give the Alt keys with Shift, holds the Alt of its side; Super and
// Hyper are no keys of the table and reach nothing.
TEST_P(ModifierXTest, TheViewersModifierHoldsOneOfTheSharers) {
  const ModifierRow& row = GetParam();
  for (const std::string& tool : row.setup) Tool({"sh", "-c", tool});
  EXPECT_EQ(Key(row.keysym, true), row.press);
  EXPECT_EQ(Key(XK_Tab, true), Lines{std::string("KeyPress Tab") + row.held});
  EXPECT_EQ(Key(XK_Tab, false), Lines{std::string("KeyRelease Tab") + row.held});
  Key(row.keysym, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ModifierXTest,
    testing::Values(
        ModifierRow{"UsAltR", {"setxkbmap us"}, XK_Alt_R, {"KeyPress Alt_R"}, " +A"},
        ModifierRow{"UsAltL", {"setxkbmap us"}, XK_Alt_L, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"UsControlR", {"setxkbmap us"}, XK_Control_R, {"KeyPress Control_R"}, " +C"},
        ModifierRow{"UsShiftR", {"setxkbmap us"}, XK_Shift_R, {"KeyPress Shift_R"}, " +S"},
        ModifierRow{"DeAltR", {"setxkbmap de"}, XK_Alt_R, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"DeAltL", {"setxkbmap de"}, XK_Alt_L, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"DeControlR", {"setxkbmap de"}, XK_Control_R, {"KeyPress Control_R"}, " +C"},
        ModifierRow{"DeShiftR", {"setxkbmap de"}, XK_Shift_R, {"KeyPress Shift_R"}, " +S"},
        ModifierRow{"FrAltR", {"setxkbmap fr"}, XK_Alt_R, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"FrControlR", {"setxkbmap fr"}, XK_Control_R, {"KeyPress Control_R"}, " +C"},
        ModifierRow{"GbAltR", {"setxkbmap gb"}, XK_Alt_R, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"RuAltR", {"setxkbmap ru"}, XK_Alt_R, {"KeyPress Alt_R"}, " +A"},
        ModifierRow{"RuShiftR", {"setxkbmap ru"}, XK_Shift_R, {"KeyPress Shift_R"}, " +S"},
        // A keyboard whose right Control is a right Alt.
        ModifierRow{"NoControlR", {"setxkbmap -option '' -option ctrl:rctrl_ralt us"}, XK_Control_R,
                    {"KeyPress Control_L"}, " +C"},
        // Keys given other keysyms: no right Shift, no left Alt.
        ModifierRow{"NoShiftR", {"setxkbmap us", "xmodmap -e 'keycode 62 = Shift_L'"}, XK_Shift_R,
                    {"KeyPress Shift_L"}, " +S"},
        ModifierRow{"NoAltL", {"setxkbmap us", "xmodmap -e 'keycode 64 = Meta_L'"}, XK_Alt_L,
                    {"KeyPress Alt_R"}, " +A"},
        ModifierRow{"UsMetaL", {"setxkbmap us"}, XK_Meta_L, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"UsMetaR", {"setxkbmap us"}, XK_Meta_R, {"KeyPress Alt_R"}, " +A"},
        ModifierRow{"DeMetaR", {"setxkbmap de"}, XK_Meta_R, {"KeyPress Alt_L"}, " +A"},
        ModifierRow{"UsSuperL", {"setxkbmap us"}, XK_Super_L, {}, ""},
        ModifierRow{"FrSuperR", {"setxkbmap fr"}, XK_Super_R, {}, ""},
        ModifierRow{"UsHyperL", {"setxkbmap us"}, XK_Hyper_L, {}, ""}),
    [](const testing::TestParamInfo<ModifierRow>& info) { return std::string(info.param.name); });

// A viewer that reads its keysyms from the key's state sends the Alt key
// it let go with Shift held as Meta: the sharer's Alt goes with it, as it
// comes with the viewer's Alt pressed under Shift.
TEST_F(LayoutXTest, AnAltLetGoAsMetaUnderShiftIsLetGo) {
  Layout("us");
  Key(XK_Alt_L, true);
  Key(XK_Shift_L, true);
  EXPECT_EQ(Key(XK_Meta_L, false), Lines{"KeyRelease Alt_L +S +A"});
  Key(XK_Shift_L, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});

  Key(XK_Shift_L, true);
  Key(XK_Meta_L, true);
  EXPECT_EQ(Key(XK_Tab, true), Lines{"KeyPress Tab +S +A"});
  Key(XK_Tab, false);
  Key(XK_Alt_L, false);
  Key(XK_Shift_L, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

// The sharer's Alt that the viewer's right Alt holds on de counts as Alt
// for the refused combinations too.
TEST_F(LayoutXTest, ControlAndTheRightAltWithAFunctionKeyAreRefusedOnDe) {
  Layout("de");
  EXPECT_EQ(Key(XK_Control_L, true), Lines{"KeyPress Control_L"});
  EXPECT_EQ(Key(XK_Alt_R, true), Lines{"KeyPress Alt_L +C"});
  EXPECT_EQ(Key(XK_F1, true), Lines{});
  EXPECT_EQ(log_.Count("refused key", norv::log::WARN), 1) << log_.Dump();
  Key(XK_F1, false);
  Key(XK_Alt_R, false);
  Key(XK_Control_L, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

// Both of the viewer's Alts held on a layout with one: letting one go
// leaves the sharer's Alt held for the other.
TEST_F(LayoutXTest, TwoOfTheViewersKeysOnOneOfTheSharersAreLetGoWithTheLast) {
  Layout("de");
  const struct {
    const char* name;
    std::uint32_t first;
    std::uint32_t second;
    const char* key;  // the sharer's key both hold
    const char* held;
  } rows[] = {
      {"Alts", XK_Alt_L, XK_Alt_R, "Alt_L", " +A"},
      {"AltsTheOtherWayRound", XK_Alt_R, XK_Alt_L, "Alt_L", " +A"},
      {"LevelThreeShifts", XK_ISO_Level3_Shift, XK_Mode_switch, "ISO_Level3_Shift", " +G"},
      {"LevelThreeShiftsTheOtherWayRound", XK_Mode_switch, XK_ISO_Level3_Shift, "ISO_Level3_Shift", " +G"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Key(row.first, true);
    Key(row.second, true);
    EXPECT_EQ(recorder_->KeysDown(), Lines{row.key});
    EXPECT_EQ(Key(row.first, false), Lines{});
    EXPECT_EQ(recorder_->KeysDown(), Lines{row.key});
    EXPECT_EQ(Key(XK_Left, true), Lines{std::string("KeyPress Left") + row.held});
    Key(XK_Left, false);
    EXPECT_EQ(Key(row.second, false), Lines{std::string("KeyRelease ") + row.key + row.held});
    EXPECT_EQ(recorder_->KeysDown(), Lines{});
  }
}

// The viewer's KP_Separator types the keypad's separator, a comma, on
// every layout and whatever the sharer's Num Lock, as the keypad's digits
// and decimal point do: on the layout's keypad key that has it where the
// sharer's Num Lock lets it type it, else with the main block's comma.
TEST_F(LayoutXTest, KeypadSeparatorTypesAComma) {
  for (const char* layout : {"us", "de", "fr", "ru", "gb"}) {
    Layout(layout);
    for (const bool numLock : {false, true}) {
      SCOPED_TRACE(std::string(layout) + (numLock ? ", Num Lock on" : ", Num Lock off"));
      if (numLock) Tool({"xdotool", "key", "Num_Lock"});
      Typed();
      Key(XK_KP_Separator, true);
      Key(XK_KP_Separator, false);
      EXPECT_EQ(Typed(), ",");
      EXPECT_EQ(recorder_->KeysDown(), Lines{});
      if (numLock) Tool({"xdotool", "key", "Num_Lock"});
    }
  }
}

// With the sharer's Caps Lock on, ß is typed on its own key, Caps Lock
// let go for the press, rather than on a spare key: Lock turns that key
// to ẞ, which the viewer did not send. The keyboard map stays as it was.
TEST_F(LayoutXTest, SharpSIsTypedOnItsOwnKeyWhateverTheSharersCapsLock) {
  for (const char* layout : {"de", "fr"}) {
    Layout(layout);
    for (const bool capsLock : {false, true}) {
      SCOPED_TRACE(std::string(layout) + (capsLock ? ", Caps Lock on" : ", Caps Lock off"));
      if (capsLock) Tool({"xdotool", "key", "Caps_Lock"});
      const std::string before = KeyboardMap();
      Typed();
      Type("ßẞ");
      EXPECT_EQ(Typed(), "ßẞ");
      EXPECT_EQ(KeysChangedSince(before), Lines{});
      EXPECT_EQ(recorder_->KeysDown(), Lines{});
      if (capsLock) Tool({"xdotool", "key", "Caps_Lock"});
    }
  }
}

struct UnicodeRow {
  const char* name;
  const char* layout;
  char32_t point;
  const char* press;  // the press of the layout's own key that types it
};
void PrintTo(const UnicodeRow& row, std::ostream* out) { *out << row.name; }

class UnicodeKeysymXTest : public LayoutXTest, public testing::WithParamInterface<UnicodeRow> {};

// A viewer may send a character as its Unicode keysym (0x01000000 plus the
// code point) though X has a keysym of its own for it: the character is
// typed with the layout's own key and levels, as its keysym would be, and
// no spare key is bound for it.
TEST_P(UnicodeKeysymXTest, ACharacterTheLayoutHasIsTypedOnItsOwnKey) {
  const UnicodeRow& row = GetParam();
  Layout(row.layout);
  const std::string before = KeyboardMap();
  Typed();
  const std::uint32_t keysym = 0x01000000 + row.point;
  Lines seen = Key(keysym, true);
  const Lines up = Key(keysym, false);
  seen.insert(seen.end(), up.begin(), up.end());
  std::string all;
  for (const std::string& line : seen) all += line + "; ";
  EXPECT_NE(std::find(seen.begin(), seen.end(), row.press), seen.end()) << all;
  char utf8[8] = {};
  xkb_keysym_to_utf8(KeysymOf(row.point), utf8, sizeof utf8);
  EXPECT_EQ(Typed(), utf8);
  EXPECT_EQ(KeysChangedSince(before), Lines{});
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UnicodeKeysymXTest,
    testing::Values(UnicodeRow{"UsSmallZ", "us", U'z', "KeyPress z"},
                    UnicodeRow{"UsCapitalA", "us", U'A', "KeyPress a +S"},
                    UnicodeRow{"DeAt", "de", U'@', "KeyPress q +G"},
                    UnicodeRow{"DeADiaeresis", "de", U'\u00E4', "KeyPress adiaeresis"},
                    UnicodeRow{"DeEuro", "de", U'\u20AC', "KeyPress e +G"},
                    UnicodeRow{"FrEAcute", "fr", U'\u00E9', "KeyPress eacute"},
                    UnicodeRow{"RuZhe", "ru", U'\u0436', "KeyPress Cyrillic_zhe"},
                    UnicodeRow{"RuNumeroSign", "ru", U'\u2116', "KeyPress 3 +S"}),
    [](const testing::TestParamInfo<UnicodeRow>& info) { return std::string(info.param.name); });

// Ctrl with a letter sent as its Unicode keysym is the shortcut of that
// letter's own key.
TEST_F(LayoutXTest, ControlAndAUnicodeLetterReachTheApplicationAsThatLetter) {
  Layout("de");
  Key(XK_Control_L, true);
  EXPECT_EQ(Key(0x01000000 + 'y', true), Lines{"KeyPress y +C"});
  Key(0x01000000 + 'y', false);
  Key(XK_Control_L, false);
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
}

// Counts the changes of the locked modifiers (Caps Lock's light) that XKB
// tells its clients of.
class LockChanges {
 public:
  explicit LockChanges(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (display_ == nullptr || !XkbQueryExtension(display_, &opcode, &event_, &error, &major, &minor)) return;
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
    XSync(display_, False);
  }
  ~LockChanges() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  LockChanges(const LockChanges&) = delete;
  LockChanges& operator=(const LockChanges&) = delete;
  bool ok() const { return display_ != nullptr && event_ != 0; }

  // The changes since the last call, once the server has handled what was
  // sent before.
  int Take() {
    XSync(display_, False);
    int count = 0;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const auto& notice = reinterpret_cast<const XkbStateNotifyEvent&>(event);
      if (event.type == event_ && notice.xkb_type == XkbStateNotify && (notice.changed & XkbModifierLockMask)) {
        ++count;
      }
    }
    return count;
  }

 private:
  Display* display_;
  int event_ = 0;
};

// With the sharer's Caps Lock on, every character of its layout arrives as
// typed, and Caps Lock is let go for the press only where the key leaves it
// to the application, which would type the other case (é on fr, whose key's
// type does not take Lock; the level-three letters whose type keeps it); a
// key whose type takes Lock, or a character without case, leaves the light
// alone.
TEST_F(LayoutXTest, CapsLockIsLetGoOnlyAroundCharactersItWouldTurn) {
  const struct {
    const char* layout;
    const char* letGo;  // the characters around which Lock changes
  } rows[] = {
      {"us", ""},
      {"de", "ß ſ đ µ "},
      {"fr", "é è ç à đ µ ù "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layout);
    Layout(row.layout);
    Tool({"xdotool", "key", "Caps_Lock"});
    LockChanges changes(server_.display());
    ASSERT_TRUE(changes.ok());
    // The characters of the layout's first group, keypad's aside.
    std::vector<KeySym> keysyms;
    XkbDescPtr map = XkbGetMap(recorder_->display(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    ASSERT_NE(map, nullptr);
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
      const int width = XkbKeyNumGroups(map, code) > 0 ? XkbKeyGroupWidth(map, code, 0) : 0;
      for (int level = 0; level < width; ++level) {
        const KeySym keysym = XkbKeySymEntry(map, code, level, 0);
        char utf8[8] = {};
        if ((keysym < 0xFF00 || keysym >= 0x01000000) && xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8) > 1 &&
            std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end()) {
          keysyms.push_back(keysym);
        }
      }
    }
    XkbFreeKeyboard(map, 0, True);
    std::string letGo;
    std::string wrong;
    for (const KeySym keysym : keysyms) {
      char utf8[8] = {};
      xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8);
      Typed();
      changes.Take();
      Key(static_cast<std::uint32_t>(keysym), true);
      Key(static_cast<std::uint32_t>(keysym), false);
      const std::string typed = Typed();
      if (typed != utf8) wrong += std::string(utf8) + " as " + typed + "; ";
      if (changes.Take() != 0) letGo += std::string(utf8) + " ";
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(letGo, row.letGo);
    EXPECT_GT(keysyms.size(), 60u);
    Tool({"xdotool", "key", "Caps_Lock"});
    EXPECT_EQ(recorder_->KeysDown(), Lines{});
  }
}

// The sharer switches layout while controlled: the next characters are
// typed on the new one.
TEST_F(LayoutXTest, ALayoutChangeDuringTheSessionIsFollowed) {
  for (const char* layout : {"us", "de", "fr", "ru", "us"}) {
    SCOPED_TRACE(layout);
    Layout(layout);
    Typed();
    Type("zya@€Ж");
    EXPECT_EQ(Typed(), "zya@€Ж");
  }
}

// The recording client reads the keys only after all have come, the
// keyboard map changed by the spare keys' bindings meanwhile.
TEST_F(LayoutXTest, TextReadAfterItAllCameArrivesAsTyped) {
  Layout("ru");
  const std::string text = "Привет, mir @ Hallo";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Typed();
    for (const char32_t point : CodePoints(text)) {
      input_->KeyEvent(session_, 1, 0, KeysymOf(point));
      input_->KeyEvent(session_, 0, 0, KeysymOf(point));
    }
    EXPECT_EQ(Typed(), text);
    session_.enabled = false;
    input_->CheckLocalMovement(session_);
    session_.enabled = true;
    Rest();
  }
}

// With two layouts the active group is typed on; a keysym only the other
// group has is bound to a spare key rather than switching the sharer's group.
TEST_F(LayoutXTest, TheActiveGroupOfTwoLayoutsIsTypedOn) {
  Tool({"setxkbmap", "-layout", "us,ru"});
  for (const unsigned group : {1u, 0u}) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(XkbLockGroup(recorder_->display(), XkbUseCoreKbd, group));
    XSync(recorder_->display(), False);
    Typed();
    Type("zЖ@\"ё");
    EXPECT_EQ(Typed(), "zЖ@\"ё");
    XkbStateRec state{};
    XkbGetState(recorder_->display(), XkbUseCoreKbd, &state);
    EXPECT_EQ(state.group, group);
  }
}

// A dead key the viewer sends is the sharer's dead key (fr's circumflex),
// or bound to a spare key where the layout has none.
TEST_F(LayoutXTest, DeadKeysArriveAsDeadKeys) {
  for (const char* layout : {"fr", "us"}) {
    SCOPED_TRACE(layout);
    Layout(layout);
    Typed();
    Key(XK_dead_circumflex, true);
    Key(XK_dead_circumflex, false);
    EXPECT_EQ(recorder_->TypedKeysyms(), std::vector<KeySym>{XK_dead_circumflex});
  }
}

// Keysyms bound to spare key codes for the controller are unbound when
// control ends: the sharer's keyboard is as it was. A binding that a new
// layout replaced meanwhile is left to the new layout.
TEST_F(LayoutXTest, SpareKeysAreUnboundWhenControlEnds) {
  Layout("de");
  const std::string before = KeyboardMap();
  Type("ЖжЯ☺");
  Key(0x6C6, true);  // Cyrillic_zhe, held while control ends
  EXPECT_NE(KeyboardMap(), before);
  session_.enabled = false;
  input_->CheckLocalMovement(session_);
  Seen();
  EXPECT_EQ(recorder_->KeysDown(), Lines{});
  EXPECT_EQ(KeyboardMap(), before);

  session_.enabled = true;
  Rest();
  Type("Ж");
  Layout("fr");
  const std::string fr = KeyboardMap();
  session_.enabled = false;
  input_->CheckLocalMovement(session_);
  EXPECT_EQ(KeyboardMap(), fr);
}

// More characters than spare key codes: the bindings typed longest ago are
// reused, and every character still arrives as typed.
TEST_F(LayoutXTest, MoreMissingCharactersThanSpareKeysStillType) {
  std::string text;
  for (char32_t point = 0x4E00; point < 0x4E00 + 300; ++point) {
    char utf8[8] = {};
    xkb_keysym_to_utf8(KeysymOf(point), utf8, sizeof utf8);
    text += utf8;
  }
  Typed();
  Type(text);
  EXPECT_EQ(Typed(), text);
}

}  // namespace
