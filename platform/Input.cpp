#include "platform/Input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/XConnection.h"
#include "platform/XRequests.h"

namespace plat::input {

namespace {

// The keysyms a virtual key stands for, the preferred first. The extended
// flag tells the navigation block from the keypad, as on Windows.
std::vector<KeySym> KeysymsOf(std::uint8_t vk, bool extended) {
  const auto pick = [extended](KeySym withExtended, KeySym without) {
    return std::vector<KeySym>{extended ? withExtended : without};
  };
  if (vk >= 'A' && vk <= 'Z') return {static_cast<KeySym>(XK_a + (vk - 'A'))};
  if (vk >= '0' && vk <= '9') return {static_cast<KeySym>(XK_0 + (vk - '0'))};
  if (vk >= 0x60 && vk <= 0x69) return {static_cast<KeySym>(XK_KP_0 + (vk - 0x60))};
  if (vk >= 0x70 && vk <= 0x87) return {static_cast<KeySym>(XK_F1 + (vk - 0x70))};
  switch (vk) {
    case 0x03: return {XK_Break};
    case 0x08: return {XK_BackSpace};
    case 0x09: return {XK_Tab};
    case 0x0C: return {XK_Clear, XK_KP_Begin};
    case 0x0D: return pick(XK_KP_Enter, XK_Return);
    case 0x10: return {XK_Shift_L};
    case 0x11: return pick(XK_Control_R, XK_Control_L);
    case 0x12: return pick(XK_Alt_R, XK_Alt_L);
    case 0x13: return {XK_Pause};
    case 0x14: return {XK_Caps_Lock};
    case 0x15: return {XK_Kana_Shift};
    case 0x19: return {XK_Kanji};
    case 0x1B: return {XK_Escape};
    case 0x20: return {XK_space};
    case 0x21: return pick(XK_Prior, XK_KP_Prior);
    case 0x22: return pick(XK_Next, XK_KP_Next);
    case 0x23: return pick(XK_End, XK_KP_End);
    case 0x24: return pick(XK_Home, XK_KP_Home);
    case 0x25: return pick(XK_Left, XK_KP_Left);
    case 0x26: return pick(XK_Up, XK_KP_Up);
    case 0x27: return pick(XK_Right, XK_KP_Right);
    case 0x28: return pick(XK_Down, XK_KP_Down);
    case 0x29: return {XK_Select};
    case 0x2B: return {XK_Execute};
    case 0x2C: return {XK_Print};
    case 0x2D: return pick(XK_Insert, XK_KP_Insert);
    case 0x2E: return pick(XK_Delete, XK_KP_Delete);
    case 0x2F: return {XK_Help};
    case 0x6A: return {XK_KP_Multiply};
    case 0x6B: return {XK_KP_Add};
    case 0x6C: return {XK_KP_Separator};
    case 0x6D: return {XK_KP_Subtract};
    case 0x6E: return {XK_KP_Decimal};
    case 0x6F: return {XK_KP_Divide};
    case 0xA0: return {XK_Shift_L};
    case 0xA1: return {XK_Shift_R};
    case 0xA2: return {XK_Control_L};
    case 0xA3: return {XK_Control_R};
    case 0xA4: return {XK_Alt_L};
    case 0xA5: return {XK_Alt_R};
    // The US layout's punctuation keys.
    case 0xBA: return {XK_semicolon};
    case 0xBB: return {XK_equal};
    case 0xBC: return {XK_comma};
    case 0xBD: return {XK_minus};
    case 0xBE: return {XK_period};
    case 0xBF: return {XK_slash};
    case 0xC0: return {XK_grave};
    case 0xDB: return {XK_bracketleft};
    case 0xDC: return {XK_backslash};
    case 0xDD: return {XK_bracketright};
    case 0xDE: return {XK_apostrophe};
    case 0xE2: return {XK_less};
    default: return {};
  }
}

// The virtual key whose unshifted keysym is this one; 0 when none.
std::uint8_t VkOfBaseKeysym(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint8_t>('A' + (sym - XK_a));
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint8_t>('0' + (sym - XK_0));
  if (sym == XK_space) return 0x20;
  for (const std::uint8_t vk : {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE, 0xE2}) {
    if (KeysymsOf(vk, false).front() == sym) return vk;
  }
  return 0;
}

class XTestInput : public IInput {
 public:
  explicit XTestInput(std::unique_ptr<XConnection> connection)
      : connection_(std::move(connection)),
        display_(connection_->display()),
        xcb_(XGetXCBConnection(display_)),
        root_(static_cast<xcb_window_t>(DefaultRootWindow(display_))) {
    const int screen = DefaultScreen(display_);
    screen_ = screen;
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    // XKB tells its own clients of a new keyboard map with events of its
    // own, which Xlib only queues when asked for.
    int opcode = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkbEventBase_, &errorBase, &major, &minor)) {
      const unsigned kinds = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display_, XkbUseCoreKbd, kinds, kinds);
      XFlush(display_);
    } else {
      xkbEventBase_ = -1;
    }
  }
  ~XTestInput() override {
    if (pointerPending_) xcb_discard_reply(xcb_, pointerCookie_.sequence);
  }
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  unsigned SendMouse(const MouseInput& input) override {
    if (!Alive()) return 0;
    if (input.flags & MOUSEEVENTF_MOVE) {
      if (input.flags & MOUSEEVENTF_ABSOLUTE) {
        XTestFakeMotionEvent(display_, screen_, Scale(input.dx, width_), Scale(input.dy, height_), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(display_, input.dx, input.dy, CurrentTime);
      }
    }
    // Windows' buttons are the physical ones; so are XTest's, which the
    // server maps through the pointer map as it does a real mouse's.
    static const struct {
      std::uint32_t flag;
      unsigned button;
      bool down;
    } kButtons[] = {
        {MOUSEEVENTF_LEFTDOWN, 1, true},    {MOUSEEVENTF_LEFTUP, 1, false},
        {MOUSEEVENTF_RIGHTDOWN, 3, true},   {MOUSEEVENTF_RIGHTUP, 3, false},
        {MOUSEEVENTF_MIDDLEDOWN, 2, true},  {MOUSEEVENTF_MIDDLEUP, 2, false},
    };
    for (const auto& b : kButtons) {
      if (input.flags & b.flag) XTestFakeButtonEvent(display_, b.button, b.down, CurrentTime);
    }
    if ((input.flags & MOUSEEVENTF_WHEEL) && input.mouseData != 0) {
      const unsigned button = input.mouseData > 0 ? 4 : 5;
      const int steps = std::max(1, std::abs(input.mouseData) / WHEEL_DELTA);
      for (int i = 0; i < steps; ++i) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
      }
    }
    XFlush(display_);
    return Alive() ? 1 : 0;
  }

  unsigned SendKey(const KeyInput& input) override {
    if (!Alive() || RefusesKey(*this, input)) return 0;
    TakeMappingNotices();
    const KeyCode code = CodeOf(input.vk, (input.flags & KEYEVENTF_EXTENDEDKEY) != 0);
    if (code == 0) return 0;
    const bool down = (input.flags & KEYEVENTF_KEYUP) == 0;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
    if (keysRead_) {
      const char bit = static_cast<char>(1 << (code % 8));
      keys_[code / 8] = static_cast<char>(down ? (keys_[code / 8] | bit) : (keys_[code / 8] & ~bit));
    }
    return Alive() ? 1 : 0;
  }

  std::uint16_t VkKeyScan(char c) override {
    if (!Alive()) return kNoKey;
    TakeMappingNotices();
    const unsigned char index = static_cast<unsigned char>(c);
    // Searching the whole map costs a thousand look-ups: once per
    // character until the map changes.
    if (!scanKnown_[index]) {
      scans_[index] = SearchKeyScan(index);
      scanKnown_[index] = true;
    }
    return scans_[index];
  }

  std::uint16_t MapVirtualKey(std::uint8_t vk) override { return Alive() ? CodeOf(vk, false) : 0; }

  bool IsKeyDown(std::uint8_t vk) override {
    if (!Alive()) return false;
    std::vector<KeySym> syms;
    switch (vk) {
      case VK_SHIFT: syms = {XK_Shift_L, XK_Shift_R}; break;
      case VK_CONTROL: syms = {XK_Control_L, XK_Control_R}; break;
      case VK_MENU: syms = {XK_Alt_L, XK_Alt_R}; break;
      default: syms = KeysymsOf(vk, false); break;
    }
    char fresh[32] = {};
    const char* keys = fresh;
    if (holdKeys_) {
      if (!keysRead_) {
        XQueryKeymap(display_, keys_);
        keysRead_ = true;
      }
      keys = keys_;
    } else {
      XQueryKeymap(display_, fresh);
    }
    for (const KeySym sym : syms) {
      const KeyCode code = XKeysymToKeycode(display_, sym);
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) return true;
    }
    return false;
  }

  bool ButtonsSwapped() override {
    if (!Alive()) return false;
    TakeMappingNotices();
    if (!swapKnown_) {
      unsigned char map[32] = {};
      const int count = XGetPointerMapping(display_, map, sizeof map);
      swapped_ = count > 0 && map[0] == 3;
      swapKnown_ = true;
    }
    return swapped_;
  }

  bool GetCursorPos(Point& out) override {
    if (!Alive()) return false;
    // The root window can't be gone: no error to trap, and one round trip.
    if (!holdKeys_ || keysRead_) return x11::RootPointer(display_, out);
    // Both questions go out before either answer is awaited.
    const xcb_query_pointer_cookie_t pointer = xcb_query_pointer(xcb_, root_);
    const xcb_query_keymap_cookie_t keymap = xcb_query_keymap(xcb_);
    xcb_query_pointer_reply_t* at = xcb_query_pointer_reply(xcb_, pointer, nullptr);
    xcb_query_keymap_reply_t* keys = xcb_query_keymap_reply(xcb_, keymap, nullptr);
    if (keys) {
      static_assert(sizeof keys_ == sizeof keys->keys, "a keymap reading is 32 bytes");
      std::memcpy(keys_, keys->keys, sizeof keys_);
      keysRead_ = true;
    }
    const bool ok = at != nullptr;
    if (ok) out = Point{at->root_x, at->root_y};
    std::free(at);
    std::free(keys);
    return ok && Alive();
  }

  void RequestCursorPos() override {
    if (!Alive()) return;
    if (pointerPending_) xcb_discard_reply(xcb_, pointerCookie_.sequence);
    // Xlib hands over what it still buffers first, so the question goes
    // after everything sent before.
    pointerCookie_ = xcb_query_pointer(xcb_, root_);
    pointerPending_ = true;
    xcb_flush(xcb_);
  }

  bool TakeRequestedCursorPos(Point& out) override {
    if (!pointerPending_) return false;
    pointerPending_ = false;
    xcb_query_pointer_reply_t* at = xcb_query_pointer_reply(xcb_, pointerCookie_, nullptr);
    const bool ok = at != nullptr;
    if (ok) out = Point{at->root_x, at->root_y};
    std::free(at);
    return ok && Alive();
  }

  void HoldKeyboardState(bool hold) override {
    holdKeys_ = hold;
    keysRead_ = false;
  }

  bool Alive() override { return connection_->Alive() && xcb_connection_has_error(xcb_) == 0; }

 private:
  // 0..65535 back to a pixel of a side of that length.
  static int Scale(std::int32_t absolute, int side) {
    return static_cast<int>(std::lround(double(absolute) * double(side - 1) / 65535.0));
  }

  // The server tells every client of a new pointer or keyboard map; the
  // notices come in with the replies of earlier requests. Reading them
  // here keeps the cached maps current without a round trip of its own.
  void TakeMappingNotices() {
    while (XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == xkbEventBase_) {
        scanKnown_.reset();
        continue;
      }
      if (event.type != MappingNotify) continue;
      if (event.xmapping.request == MappingPointer) {
        swapKnown_ = false;
      } else {
        XRefreshKeyboardMapping(&event.xmapping);
        scanKnown_.reset();
      }
    }
  }

  // The key and level that type c, searched in XKB's map.
  std::uint16_t SearchKeyScan(unsigned char c) {
    const KeySym wanted = c;
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    // The lowest level wins, as the plain key is what a user would press.
    static const std::uint16_t kLevelBits[] = {0, kScanShift, kScanCtrl | kScanAlt,
                                               kScanShift | kScanCtrl | kScanAlt};
    for (unsigned level = 0; level < 4; ++level) {
      for (int code = minCode; code <= maxCode; ++code) {
        if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, level) != wanted) continue;
        const std::uint8_t vk = VkOfBaseKeysym(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0));
        if (vk != 0) return static_cast<std::uint16_t>(vk | kLevelBits[level]);
      }
    }
    return kNoKey;
  }

  KeyCode CodeOf(std::uint8_t vk, bool extended) {
    for (const KeySym sym : KeysymsOf(vk, extended)) {
      if (const KeyCode code = XKeysymToKeycode(display_, sym)) return code;
    }
    return 0;
  }

  std::unique_ptr<XConnection> connection_;
  Display* display_;
  // Xlib's own connection, for questions whose answers are collected later.
  xcb_connection_t* xcb_;
  xcb_window_t root_;
  bool pointerPending_ = false;
  xcb_query_pointer_cookie_t pointerCookie_{};
  // The held keyboard reading (HoldKeyboardState).
  bool holdKeys_ = false;
  bool keysRead_ = false;
  char keys_[32] = {};
  // VkKeyScan's answers by character.
  std::array<std::uint16_t, 256> scans_{};
  std::bitset<256> scanKnown_;
  int xkbEventBase_ = -1;
  int screen_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool swapKnown_ = false;
  bool swapped_ = false;
};

}  // namespace

std::unique_ptr<IInput> Open(const std::string& display) {
  auto connection = XConnection::Open(display);
  if (!connection) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(connection->display(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return std::make_unique<XTestInput>(std::move(connection));
}

bool RefusesKey(IInput& input, const KeyInput& key) {
  if (key.flags & KEYEVENTF_KEYUP) return false;
  const bool switchKey = key.vk == VK_BACK || (key.vk >= VK_F1 && key.vk <= VK_F12);
  return switchKey && input.IsKeyDown(VK_CONTROL) && input.IsKeyDown(VK_MENU);
}

}  // namespace plat::input
