#pragma once
// Injected mouse and keyboard input, with the Windows virtual-key codes and
// event flags as its vocabulary so that callers keep their Windows tables.
// Backed by XTest; key codes and shift levels come from the server's XKB
// map. Virtual keys stand for the US layout's keys; characters are typed by
// keysym on whatever layout the server has (TypeKeysym). One object holds
// an X connection of its own and is used by one thread (or task sequencer)
// at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Rect.h"

namespace plat::input {

// Mouse event flags, Windows' values.
constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;
constexpr std::uint32_t MOUSEEVENTF_BUTTONS = 0x007E;
constexpr std::int32_t WHEEL_DELTA = 120;

// Key event flags.
constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;

// The virtual keys callers name directly.
constexpr std::uint8_t VK_BACK = 0x08;
constexpr std::uint8_t VK_SHIFT = 0x10;
constexpr std::uint8_t VK_CAPITAL = 0x14;
constexpr std::uint8_t VK_NUMLOCK = 0x90;
constexpr std::uint8_t VK_CONTROL = 0x11;
constexpr std::uint8_t VK_MENU = 0x12;
constexpr std::uint8_t VK_F1 = 0x70;
constexpr std::uint8_t VK_F12 = 0x7B;
constexpr std::uint8_t VK_LSHIFT = 0xA0;
constexpr std::uint8_t VK_RSHIFT = 0xA1;

// VkKeyScan's modifier bits and its "no key" answer.
constexpr std::uint16_t kScanShift = 0x100;
constexpr std::uint16_t kScanCtrl = 0x200;
constexpr std::uint16_t kScanAlt = 0x400;
constexpr std::uint16_t kNoKey = 0xFFFF;

struct MouseInput {
  std::int32_t dx = 0;  // with MOUSEEVENTF_ABSOLUTE: 0..65535 across the screen
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;  // wheel: multiples of WHEEL_DELTA, positive away from the user
  std::uint32_t flags = 0;
};

struct KeyInput {
  std::uint8_t vk = 0;
  std::uint16_t scan = 0;  // unused by the injection; the key comes from vk
  std::uint32_t flags = 0;
};

class IInput {
 public:
  virtual ~IInput() = default;
  // Moves, then presses or releases buttons in the flags' order, then the
  // wheel. 1 when the events went out, 0 when not.
  virtual unsigned SendMouse(const MouseInput& input) = 0;
  // SendMouse, then RequestCursorPos; both go out in one write.
  virtual unsigned SendMouseAndRequestCursorPos(const MouseInput& input) {
    const unsigned sent = SendMouse(input);
    RequestCursorPos();
    return sent;
  }
  // 1 when the event went out; 0 for a key without a key code, a refused
  // key (RefusesKey) or a lost connection.
  virtual unsigned SendKey(const KeyInput& input) = 0;
  // The key and shift state that type the Latin-1 character c: vk in the
  // low byte, kScanShift for the second level, kScanCtrl | kScanAlt for the
  // third (AltGr); kNoKey when no key types it.
  virtual std::uint16_t VkKeyScan(char c) = 0;
  // The X key code standing for the scan code; 0 when the key has none.
  virtual std::uint16_t MapVirtualKey(std::uint8_t vk) = 0;
  // Whether the key is down now, whoever pressed it (VK_SHIFT, VK_CONTROL
  // and VK_MENU: either side).
  virtual bool IsKeyDown(std::uint8_t vk) = 0;
  // Whether the lock key (VK_CAPITAL or VK_NUMLOCK) is on: with Caps Lock
  // the letters' keys, with Num Lock the keypad's, type their second level
  // unshifted. While the keyboard state is held, answered from the held
  // reading; false for other keys.
  virtual bool IsToggled(std::uint8_t vk) = 0;
  // The primary buttons are swapped (the pointer map starts with 3).
  virtual bool ButtonsSwapped() = 0;
  // The pointer in screen pixels; false when the server can't tell.
  virtual bool GetCursorPos(Point& out) = 0;
  // Asks where the pointer is once everything sent before has taken
  // effect, without waiting for the answer: TakeRequestedCursorPos collects
  // it later, when it has usually arrived. A newer request replaces an
  // older one.
  virtual void RequestCursorPos() = 0;
  // The answer to the pending RequestCursorPos; false when none is pending
  // or the server can't tell.
  virtual bool TakeRequestedCursorPos(Point& out) = 0;
  // While held, IsKeyDown answers from one reading of the keyboard, kept
  // current with the keys sent through this object: the modifiers that
  // come with the next GetCursorPos answer for the keys bound to them while
  // those modifiers are off; any other question reads the whole keyboard,
  // once per hold (at the first IsKeyDown when no GetCursorPos came
  // first). Typing a character with no modifier down so costs no round trip
  // of its own. The keys sent while held go out together when the hold
  // ends. Not held, every IsKeyDown asks the server.
  virtual void HoldKeyboardState(bool hold) = 0;
  // Types the character keysym (down) or lets its key go, on the keyboard's
  // current map: the key and level of the active group that have it, with
  // exactly the Shift and level-three modifiers that level needs (those
  // held that would change it are let go for the press and put back, and
  // Caps Lock where it would turn the key to another keysym), else a spare
  // key code bound to it until ForgetBoundKeys. A modifier's keysym (Shift,
  // Control or Alt of either side; AltGr's ISO_Level3_Shift, Mode_switch)
  // presses or lets go of the layout's key of it, the other side's where
  // the layout lacks it; a key that two of them hold is let go with the
  // last. 1 when sent, 0 when not (a release whose press was not typed, a
  // refused press (RefusesKey), a lost connection); kCannotType when this
  // input types no keysyms (callers use VkKeyScan).
  virtual int TypeKeysym(std::uint32_t keysym, bool down) {
    (void)keysym;
    (void)down;
    return kCannotType;
  }
  static constexpr int kCannotType = -1;
  // Gives the spare key codes TypeKeysym bound back their emptiness, the
  // sharer's keyboard as it was. Keys still down keep theirs.
  virtual void ForgetBoundKeys() {}
  // False after the connection broke.
  virtual bool Alive() = 0;
};

// XTest over the display of that name (empty: $DISPLAY); null when the
// display can't be reached or lacks XTest.
std::unique_ptr<IInput> Open(const std::string& display = {});

// X's own keysym for the character of a Unicode keysym (0x01000000 plus
// the code point), where there is one (Latin-1, Cyrillic, the euro...): a
// layout lists its keys' characters by those. Any other keysym, a control
// character's too, comes back as it is.
std::uint32_t LegacyKeysym(std::uint32_t keysym);

// A key-down that would make Control, Alt and one of F1..F12 or Backspace
// down together, in whatever order they come: on a real X server that
// switches the virtual terminal or kills the server (the held key's
// autorepeat too), which nobody at the far end may do.
bool RefusesKey(IInput& input, const KeyInput& key);

}  // namespace plat::input
