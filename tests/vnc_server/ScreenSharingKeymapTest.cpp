// The keysym table and the modifier handling of typed characters, against
// a keyboard of the test's own (layouts with AltGr characters do not exist
// on the X server the other tests use).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Input.h"
#include "support/LogCapture.h"
#include "vnc_server/ScreenSharingKeymap.h"

namespace {

using namespace plat::input;
namespace keymap = norv::screen_sharing_keymap;

// Keeps which keys are down and records every key event as "vk down" or
// "vk up" (hexadecimal), with " ext" for the extended flag.
class FakeKeyboard : public IInput {
 public:
  unsigned SendMouse(const MouseInput&) override { return 1; }
  // Keeps down in step with the events, so that IsKeyDown later answers for what the code under
  // test sent as well as for what a test put there.
  unsigned SendKey(const KeyInput& key) override {
    char text[32];
    // Two upper-case digits, so Shift (0x10) reads "10" and the left arrow (0x25) pressed with the
    // extended flag reads "25 down ext".
    std::snprintf(text, sizeof text, "%02X %s%s", key.vk, (key.flags & KEYEVENTF_KEYUP) ? "up" : "down",
                  (key.flags & KEYEVENTF_EXTENDEDKEY) ? " ext" : "");
    events.push_back(text);
    if (key.flags & KEYEVENTF_KEYUP) {
      down.erase(key.vk);
    } else {
      down.insert(key.vk);
    }
    return 1;
  }
  // Gives the same answer for every character: a test plays a keyboard layout by setting scan,
  // with the virtual key in the low byte and the kScan flags above it.
  std::uint16_t VkKeyScan(char) override { return scan; }
  std::uint16_t MapVirtualKey(std::uint8_t vk) override { return vk; }
  bool IsKeyDown(std::uint8_t vk) override {
    // The plain Shift code is down when either side is. Control and Alt have no such rule here, so
    // tests that hold them put VK_CONTROL and VK_MENU themselves into down.
    if (vk == VK_SHIFT) return down.count(VK_SHIFT) || down.count(VK_LSHIFT) || down.count(VK_RSHIFT);
    return down.count(vk) > 0;
  }
  bool IsToggled(std::uint8_t vk) override { return (vk == VK_CAPITAL && capsLock) || (vk == VK_NUMLOCK && numLock); }
  bool ButtonsSwapped() override { return false; }
  bool GetCursorPos(plat::Point&) override { return true; }
  void RequestCursorPos() override {}
  bool TakeRequestedCursorPos(plat::Point&) override { return false; }
  void HoldKeyboardState(bool) override {}
  bool Alive() override { return true; }

  // Stays kNoKey in tests of keys that don't type a character, so their codes can't have come from
  // the layout.
  std::uint16_t scan = kNoKey;
  bool capsLock = false;
  bool numLock = false;
  std::set<std::uint8_t> down;
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

TEST(ScreenSharingKeymapTest, AltGrCharactersPressControlAltAndShiftAndReleaseThemInReverse) {
  FakeKeyboard keyboard;
  keyboard.scan = kScanCtrl | kScanAlt | kScanShift | 0x45;
  keymap::DoKeyEvent(keyboard, 0xC9, true);
  // Control, Alt, Shift, then the key; the modifiers come up again before the character's own
  // release arrives, which is why 45 has no "up" here.
  EXPECT_EQ(keyboard.events, (Events{"11 down", "12 down", "10 down", "45 down", "10 up", "12 up", "11 up"}));
  EXPECT_EQ(keyboard.down, (std::set<std::uint8_t>{0x45}));
}

// Caps Lock turns Shift round for the letters of the first two levels only:
// digits, punctuation and AltGr letters keep their own shift state.
TEST(ScreenSharingKeymapTest, CapsLockTurnsShiftRoundForPlainLettersOnly) {
  // With Caps Lock on, a bare 0x41 would type "A", so "a" needs Shift round it and "A" needs none.
  // The keysym 0xE9 comes twice: on a key of its own it is turned round like "a", behind Control
  // and Alt it is not.
  const struct {
    std::uint32_t keysym;
    std::uint16_t scan;
    Events events;
  } rows[] = {
      {'a', 0x41, {"10 down", "41 down", "10 up"}},
      {'A', kScanShift | 0x41, {"41 down"}},
      {0xE9, 0xDE, {"10 down", "DE down", "10 up"}},
      {'!', kScanShift | 0x31, {"10 down", "31 down", "10 up"}},
      {'1', 0x31, {"31 down"}},
      {0xE9, kScanCtrl | kScanAlt | 0x45, {"11 down", "12 down", "45 down", "12 up", "11 up"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keysym);
    // A new keyboard for each row, since the pressed key stays down and events pile up.
    FakeKeyboard keyboard;
    keyboard.capsLock = true;
    keyboard.scan = row.scan;
    keymap::DoKeyEvent(keyboard, row.keysym, true);
    EXPECT_EQ(keyboard.events, row.events);
  }
}

TEST(ScreenSharingKeymapTest, ModifiersTheUserHoldsAreNeitherPressedNorReleased) {
  FakeKeyboard keyboard;
  keyboard.down = {VK_CONTROL, VK_MENU};
  keyboard.scan = kScanCtrl | kScanAlt | 0x45;
  keymap::DoKeyEvent(keyboard, 0xE9, true);
  EXPECT_EQ(keyboard.events, (Events{"45 down"}));
}

TEST(ScreenSharingKeymapTest, BothHeldShiftsAreLiftedForAnUnshiftedCharacterAndComeBack) {
  FakeKeyboard keyboard;
  // Only the two sides are down, not the plain code, so the events must name 0xA0 and 0xA1.
  keyboard.down = {VK_LSHIFT, VK_RSHIFT};
  keyboard.scan = 0x41;
  keymap::DoKeyEvent(keyboard, 'a', true);
  // Each side is lifted and pressed again by its own code, the last lifted first, so the keyboard
  // ends with the same Shifts down as before.
  EXPECT_EQ(keyboard.events, (Events{"A0 up", "A1 up", "41 down", "A1 down", "A0 down"}));
}

TEST(ScreenSharingKeymapTest, AReleaseTouchesNoModifier) {
  FakeKeyboard keyboard;
  keyboard.down = {VK_LSHIFT, 0x41};
  keyboard.scan = kScanShift | 0x41;
  keymap::DoKeyEvent(keyboard, 'A', false);
  EXPECT_EQ(keyboard.events, (Events{"41 up"}));
}

TEST(ScreenSharingKeymapTest, LeftIsSentExtendedAndTheKeypadsLeftIsNot) {
  FakeKeyboard keyboard;
  keymap::DoKeyEvent(keyboard, 0xFF51, true);
  keymap::DoKeyEvent(keyboard, 0xFF51, false);
  keymap::DoKeyEvent(keyboard, 0xFF96, true);
  // Both keysyms lead to virtual key 0x25; the extended flag alone tells them apart, and the
  // release has to carry it too.
  EXPECT_EQ(keyboard.events, (Events{"25 down ext", "25 up ext", "25 down"}));
}

TEST(ScreenSharingKeymapTest, ControlAltFunctionKeysAreRefusedWithAWarning) {
  testsupport::LogCapture log;
  FakeKeyboard keyboard;
  keyboard.down = {VK_CONTROL, VK_MENU};
  // F1, F12, BackSpace and the keypad's F1: the refusal covers more than the main function keys.
  for (const std::uint32_t keysym : {0xFFBEu, 0xFFC9u, 0xFF08u, 0xFF91u}) keymap::DoKeyEvent(keyboard, keysym, true);
  EXPECT_EQ(keyboard.events, Events{});
  EXPECT_EQ(log.Count("Remote control: refused key", norv::log::WARN), 4) << log.Dump();
  // Their releases, and F13 and above, pass.
  keymap::DoKeyEvent(keyboard, 0xFFBE, false);
  // 0xFFCA is F13, the first keysym after the refused F12 (0xFFC9), so this pins the upper edge of
  // the range.
  keymap::DoKeyEvent(keyboard, 0xFFCA, true);
  EXPECT_EQ(keyboard.events, (Events{"70 up", "7C down"}));
}

TEST(ScreenSharingKeymapTest, TheTableHoldsEightySevenKeysNamedAsTheX11Keysyms) {
  // The published names of every key of the table: a value typed wrong
  // shows as a name that is not found.
  const char* const names[] = {
      "BackSpace", "Tab", "Clear", "Return", "Pause", "Escape", "Kanji", "Kana_Shift", "Home", "Left", "Up",
      "Right", "Down", "Prior", "Next", "End", "Select", "Print", "Execute", "Insert", "Help", "Break",
      "KP_Space", "KP_Tab", "KP_Enter", "KP_F1", "KP_F2", "KP_F3", "KP_F4", "KP_Home", "KP_Left", "KP_Up",
      "KP_Right", "KP_Down", "KP_Prior", "KP_Next", "KP_End", "KP_Begin", "KP_Insert", "KP_Delete",
      "KP_Multiply", "KP_Add", "KP_Separator", "KP_Subtract", "KP_Decimal", "KP_Divide", "KP_0", "KP_1", "KP_2",
      "KP_3", "KP_4", "KP_5", "KP_6", "KP_7", "KP_8", "KP_9", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8",
      "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23",
      "F24", "Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Delete",
  };
  const keymap::impl::Mapping& mapping = keymap::impl::Instance();
  // The names are all different, so an equal count together with every name found means that the
  // table holds these keys and no others.
  EXPECT_EQ(mapping.size(), sizeof names / sizeof names[0]);
  for (const char* name : names) {
    // Needs no display. An unknown name gives NoSymbol (0), so a misspelt one is looked up as
    // keysym 0.
    const KeySym sym = XStringToKeysym(name);
    EXPECT_NE(mapping.Find(static_cast<std::uint32_t>(sym)), nullptr) << name;
  }
  // Stops the test here on null, as the next line reads through the pointer.
  ASSERT_NE(mapping.Find(0xFF9D), nullptr);
  EXPECT_EQ(mapping.Find(0xFF9D)->vk, 0x0C);
  EXPECT_EQ(mapping.Find(0xFFE5), nullptr);
}

TEST(ScreenSharingKeymapTest, TheTableIsBuiltOnceWhoeverAsksFirst) {
  // Sized before the threads start: each writes only its own element, so they need no lock and
  // nothing moves under them.
  std::vector<const keymap::impl::Mapping*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is copied, because the loop changes i while the thread may still be starting.
    threads.emplace_back([&seen, i] { seen[i] = &keymap::impl::Instance(); });
  }
  // Only after the joins may seen be read.
  for (std::thread& t : threads) t.join();
  for (const auto* mapping : seen) EXPECT_EQ(mapping, seen.front());
  EXPECT_EQ(seen.front()->size(), 87u);
}

}  // namespace
