// The injection layer on Xvfb's default (US) keyboard map.
#include "platform/Input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/InputRecorder.h"
#include "support/XvfbServer.h"

namespace {

using namespace plat::input;
using testsupport::XvfbServer;

class InputTest : public ::testing::Test {
 protected:
  InputTest() : server_(XvfbServer::Options{1000, 600, 24}) {}
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    input_ = Open(server_.display());
    ASSERT_NE(input_, nullptr);
  }

  XvfbServer server_;
  std::unique_ptr<IInput> input_;
};

TEST_F(InputTest, VkKeyScanGivesTheKeyAndShiftOfACharacter) {
  const struct {
    char c;
    std::uint16_t scan;
  } rows[] = {
      {'a', 0x41},  {'A', 0x141}, {'7', 0x37},  {'&', 0x137}, {' ', 0x20},
      {';', 0xBA},  {':', 0x1BA}, {'/', 0xBF},  {'?', 0x1BF}, {'`', 0xC0},
      {'~', 0x1C0}, {'[', 0xDB},  {'|', 0x1DC}, {'\'', 0xDE}, {static_cast<char>(0xE9), kNoKey},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(input_->VkKeyScan(row.c), row.scan) << "character " << int(static_cast<unsigned char>(row.c));
  }
}

TEST_F(InputTest, AbsoluteCoordinatesSpanTheWholeScreen) {
  const struct {
    std::int32_t ax;
    std::int32_t ay;
    int x;
    int y;
  } rows[] = {{0, 0, 0, 0}, {65535, 65535, 999, 599}, {32768, 32768, 500, 300}};
  for (const auto& row : rows) {
    ASSERT_EQ(input_->SendMouse({row.ax, row.ay, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE}), 1u);
    plat::Point at;
    ASSERT_TRUE(input_->GetCursorPos(at));
    EXPECT_EQ(at.x, row.x);
    EXPECT_EQ(at.y, row.y);
  }
}

// The screen made smaller and larger again with RandR while the input stays
// open: the same absolute place lands on the screen's new pixels.
TEST_F(InputTest, AbsoluteCoordinatesFollowTheScreensNewSize) {
  const struct {
    const char* size;
    int x;
    int y;
  } rows[] = {{"500x300", 250, 150}, {"1000x600", 500, 300}};
  for (const auto& row : rows) {
    // Xvfb takes the size and then refuses to shrink its one output.
    server_.Run({"xrandr", "--fb", row.size});
    ASSERT_EQ(input_->SendMouse({32768, 32768, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE}), 1u);
    plat::Point at;
    ASSERT_TRUE(input_->GetCursorPos(at));
    EXPECT_EQ(at.x, row.x) << row.size;
    EXPECT_EQ(at.y, row.y) << row.size;
  }
}

// The answer of a request is the place when it was asked, whatever
// happened before it is collected; a newer request replaces an older one.
TEST_F(InputTest, ARequestedCursorPlaceIsTheOneWhenItWasAsked) {
  plat::Point at;
  EXPECT_FALSE(input_->TakeRequestedCursorPos(at));
  ASSERT_EQ(input_->SendMouse({0, 0, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE}), 1u);
  input_->RequestCursorPos();
  ASSERT_EQ(input_->SendMouse({65535, 65535, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE}), 1u);
  input_->RequestCursorPos();
  ASSERT_EQ(server_.Run({"xdotool", "mousemove", "10", "20"}), 0);
  ASSERT_TRUE(input_->TakeRequestedCursorPos(at));
  EXPECT_EQ(at.x, 999);
  EXPECT_EQ(at.y, 599);
  EXPECT_FALSE(input_->TakeRequestedCursorPos(at));
  ASSERT_TRUE(input_->GetCursorPos(at));
  EXPECT_EQ(at.x, 10);
}

// Held, the keyboard is read once (here with the pointer) and then follows
// only what this object sends.
TEST_F(InputTest, AHeldKeyboardReadingFollowsTheKeysSentUntilReleased) {
  input_->HoldKeyboardState(true);
  plat::Point at;
  ASSERT_TRUE(input_->GetCursorPos(at));
  ASSERT_EQ(server_.Run({"xdotool", "keydown", "Shift_L"}), 0);
  EXPECT_FALSE(input_->IsKeyDown(VK_LSHIFT));
  ASSERT_EQ(input_->SendKey({VK_CONTROL, 0, 0}), 1u);
  EXPECT_TRUE(input_->IsKeyDown(VK_CONTROL));
  ASSERT_EQ(input_->SendKey({VK_CONTROL, 0, KEYEVENTF_KEYUP}), 1u);
  EXPECT_FALSE(input_->IsKeyDown(VK_CONTROL));
  input_->HoldKeyboardState(false);
  EXPECT_TRUE(input_->IsKeyDown(VK_LSHIFT));
  // Held again, the first question reads the keyboard anew.
  input_->HoldKeyboardState(true);
  EXPECT_TRUE(input_->IsKeyDown(VK_SHIFT));
  input_->HoldKeyboardState(false);
  ASSERT_EQ(server_.Run({"xdotool", "keyup", "Shift_L"}), 0);
}

// With a modifier down, the held reading still tells its side, and keys
// bound to no modifier, exactly.
TEST_F(InputTest, AHeldReadingWithAModifierDownTellsEachKeyExactly) {
  ASSERT_EQ(server_.Run({"xdotool", "keydown", "Shift_L"}), 0);
  ASSERT_EQ(server_.Run({"xdotool", "keydown", "x"}), 0);
  input_->HoldKeyboardState(true);
  plat::Point at;
  ASSERT_TRUE(input_->GetCursorPos(at));
  EXPECT_TRUE(input_->IsKeyDown(VK_LSHIFT));
  EXPECT_FALSE(input_->IsKeyDown(VK_RSHIFT));
  EXPECT_TRUE(input_->IsKeyDown(VK_SHIFT));
  EXPECT_TRUE(input_->IsKeyDown('X'));
  EXPECT_FALSE(input_->IsKeyDown('Y'));
  EXPECT_FALSE(input_->IsKeyDown(VK_CONTROL));
  input_->HoldKeyboardState(false);
  ASSERT_EQ(server_.Run({"xdotool", "keyup", "x"}), 0);
  ASSERT_EQ(server_.Run({"xdotool", "keyup", "Shift_L"}), 0);
}

TEST_F(InputTest, VkKeyScanAndKeyCodesFollowANewKeyboardMap) {
  EXPECT_EQ(input_->VkKeyScan('q'), 0x51);
  const std::uint16_t qKey = input_->MapVirtualKey('Q');
  const std::uint16_t pKey = input_->MapVirtualKey('P');
  ASSERT_NE(pKey, qKey);
  // The q key now types a p; the notice comes in with the next answer.
  ASSERT_EQ(server_.Run({"xmodmap", "-e", "keysym q = p P"}), 0);
  EXPECT_FALSE(input_->IsKeyDown(VK_SHIFT));
  EXPECT_EQ(input_->VkKeyScan('q'), kNoKey);
  // Two keys type a p now; the lower key code wins, as in the core map.
  EXPECT_EQ(input_->MapVirtualKey('P'), std::min(qKey, pKey));
  EXPECT_EQ(input_->MapVirtualKey('Q'), 0);
}

// Everything one typed character sends goes out in one write when the
// hold ends: until then the server has none of it.
TEST_F(InputTest, KeysSentWhileTheKeyboardIsHeldGoOutWhenTheHoldEnds) {
  testsupport::InputRecorder recorder(server_.display(), 1000, 600);
  ASSERT_TRUE(recorder.ok());
  input_->HoldKeyboardState(true);
  ASSERT_EQ(input_->SendKey({'X', 0, 0}), 1u);
  ASSERT_EQ(input_->SendKey({'X', 0, KEYEVENTF_KEYUP}), 1u);
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{});
  input_->HoldKeyboardState(false);
  plat::Point at;
  ASSERT_TRUE(input_->GetCursorPos(at));  // a round trip: the server has what was sent
  EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"KeyPress x", "KeyRelease x"}));
}

// A typed keysym's release lets go of the key its press went to, though a
// new layout has moved the keysym elsewhere meanwhile; keys typed while the
// keyboard is held go out when the hold ends, and the held reading has them.
TEST_F(InputTest, ATypedKeysymIsReleasedOnTheKeyItWasPressedOn) {
  testsupport::InputRecorder recorder(server_.display(), 1000, 600);
  ASSERT_TRUE(recorder.ok());
  input_->HoldKeyboardState(true);
  ASSERT_EQ(input_->TypeKeysym('Z', true), 1);
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{});
  EXPECT_FALSE(input_->IsKeyDown(VK_SHIFT));  // pressed for the Z and let go again
  input_->HoldKeyboardState(false);
  plat::Point at;
  ASSERT_TRUE(input_->GetCursorPos(at));
  EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"KeyPress Shift_L", "KeyPress z +S", "KeyRelease Shift_L +S"}));
  ASSERT_EQ(server_.Run({"setxkbmap", "-layout", "de"}), 0);
  recorder.Take();
  ASSERT_EQ(input_->TypeKeysym('Z', false), 1);
  ASSERT_TRUE(input_->GetCursorPos(at));
  // The same key reads y on de.
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"KeyRelease y"});
  EXPECT_EQ(recorder.KeysDown(), std::vector<std::string>{});
  // Nothing more to let go of.
  EXPECT_EQ(input_->TypeKeysym('Z', false), 0);
}

// What a closed input bound to spare keys is unbound: the sharer's keyboard
// map is as it was.
TEST_F(InputTest, ClosingTheInputUnbindsItsSpareKeys) {
  std::string before;
  ASSERT_EQ(server_.Run({"xmodmap", "-pke"}, &before), 0);
  for (const std::uint32_t keysym : {0x6C6u, 0x20ACu, 0x100263Au}) {
    ASSERT_EQ(input_->TypeKeysym(keysym, true), 1);
    ASSERT_EQ(input_->TypeKeysym(keysym, false), 1);
  }
  std::string bound;
  ASSERT_EQ(server_.Run({"xmodmap", "-pke"}, &bound), 0);
  EXPECT_NE(bound, before);
  input_.reset();
  std::string after;
  ASSERT_EQ(server_.Run({"xmodmap", "-pke"}, &after), 0);
  EXPECT_EQ(after, before);
}

TEST_F(InputTest, KeyStateAndTheButtonSwapFollowTheServer) {
  EXPECT_FALSE(input_->IsKeyDown(VK_SHIFT));
  EXPECT_FALSE(input_->ButtonsSwapped());
  ASSERT_EQ(server_.Run({"xdotool", "keydown", "Shift_L"}), 0);
  ASSERT_EQ(server_.Run({"xmodmap", "-e", "pointer = 3 2 1"}), 0);
  EXPECT_TRUE(input_->IsKeyDown(VK_SHIFT));
  EXPECT_TRUE(input_->IsKeyDown(VK_LSHIFT));
  EXPECT_FALSE(input_->IsKeyDown(VK_RSHIFT));
  EXPECT_TRUE(input_->ButtonsSwapped());
  ASSERT_EQ(server_.Run({"xdotool", "keyup", "Shift_L"}), 0);
  ASSERT_EQ(input_->SendKey({VK_RSHIFT, 0, 0}), 1u);
  EXPECT_TRUE(input_->IsKeyDown(VK_SHIFT));
  EXPECT_TRUE(input_->IsKeyDown(VK_RSHIFT));
  EXPECT_FALSE(input_->IsKeyDown(VK_LSHIFT));
}

TEST_F(InputTest, ControlAltBackspaceIsRefusedEvenWhenTheUserHoldsControlAndAlt) {
  testsupport::InputRecorder recorder(server_.display(), 1000, 600);
  ASSERT_TRUE(recorder.ok());
  ASSERT_EQ(server_.Run({"xdotool", "keydown", "Control_L", "Alt_L"}), 0);
  recorder.Take();
  EXPECT_EQ(input_->SendKey({VK_BACK, 0, 0}), 0u);
  EXPECT_EQ(input_->SendKey({VK_F1 + 4, 0, 0}), 0u);
  EXPECT_EQ(input_->SendKey({'X', 0, 0}), 1u);
  EXPECT_EQ(input_->SendKey({'X', 0, KEYEVENTF_KEYUP}), 1u);
  EXPECT_TRUE(input_->IsKeyDown(VK_CONTROL));  // a round trip: the server has what was sent
  EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"KeyPress x +C +A", "KeyRelease x +C +A"}));
}

TEST_F(InputTest, KeysOfTheTablesVirtualKeysHaveKeyCodes) {
  for (const std::uint8_t vk : {0x08, 0x09, 0x0D, 0x1B, 0x20, 0x25, 0x2E, 0x41, 0x5A, 0x30, 0x60, 0x6F, 0x70, 0x7B,
                                0x10, 0x11, 0x12, 0xA1, 0xA5, 0xBA, 0xDE}) {
    EXPECT_NE(input_->MapVirtualKey(vk), 0) << "vk " << int(vk);
  }
  EXPECT_EQ(input_->MapVirtualKey(0xFF), 0);
}

// A display of two X screens: an absolute move of the input of either
// screen (:N.0, :N.1) takes the pointer there, also from the other screen.
TEST(InputTwoScreensTest, AnAbsoluteMoveTakesThePointerOntoTheInputsScreen) {
  XvfbServer::Options options{1000, 600, 24};
  options.secondScreen = true;
  XvfbServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  std::unique_ptr<IInput> screens[] = {Open(server.display() + ".0"), Open(server.display() + ".1")};
  ASSERT_TRUE(screens[0] && screens[1]);
  for (int screen : {1, 0, 1}) {
    SCOPED_TRACE(screen);
    ASSERT_EQ(screens[screen]->SendMouse({32768, 32768, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE}), 1u);
    plat::Point at;
    ASSERT_TRUE(screens[screen]->GetCursorPos(at)) << "the pointer is on another screen";
    EXPECT_EQ(at.x, 500);
    EXPECT_EQ(at.y, 300);
    EXPECT_FALSE(screens[1 - screen]->GetCursorPos(at));
  }
}

TEST(InputOpenTest, NoDisplayGivesNoInput) { EXPECT_EQ(Open(":987654"), nullptr); }

}  // namespace
