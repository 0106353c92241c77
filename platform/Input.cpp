#include "platform/Input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "platform/XConnection.h"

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

// The modifiers a viewer holds that hold one of the sharer's keys: Shift,
// Control and Alt of either side, and AltGr's level-three shift.
bool IsHeldModifier(KeySym sym) {
  switch (sym) {
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Control_L:
    case XK_Control_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch: return true;
    default: return false;
  }
}

// The keysyms whose key holds that modifier, the preferred first: the
// other side's serves where the layout lacks one (AltGr sits where the
// right Alt was on many layouts); both AltGr keysyms shift to level three.
std::array<KeySym, 2> HoldingKeysyms(KeySym sym) {
  switch (sym) {
    case XK_Shift_L: return {XK_Shift_L, XK_Shift_R};
    case XK_Shift_R: return {XK_Shift_R, XK_Shift_L};
    case XK_Control_L: return {XK_Control_L, XK_Control_R};
    case XK_Control_R: return {XK_Control_R, XK_Control_L};
    case XK_Alt_L: return {XK_Alt_L, XK_Alt_R};
    case XK_Alt_R: return {XK_Alt_R, XK_Alt_L};
    default: return {XK_ISO_Level3_Shift, XK_Mode_switch};
  }
}

// The virtual key RefusesKey weighs a modifier's press as.
std::uint8_t VkOfModifier(KeySym sym) {
  if (sym == XK_Control_L || sym == XK_Control_R) return VK_CONTROL;
  if (sym == XK_Alt_L || sym == XK_Alt_R) return VK_MENU;
  return 0;
}

// Everything that goes to the server per event goes through XCB: the fake
// input, the pointer questions and the flush share one write, and an answer
// is read without Xlib's extra reads for events. So that no event is lost
// between the two libraries, XCB owns the event queue; the keyboard maps
// are this object's own and refreshed from the notices read there.
class XTestInput : public IInput {
 public:
  explicit XTestInput(std::unique_ptr<XConnection> connection)
      : connection_(std::move(connection)),
        display_(connection_->display()),
        xcb_(XGetXCBConnection(display_)),
        root_(static_cast<xcb_window_t>(DefaultRootWindow(display_))) {
    XSetEventQueueOwner(display_, XCBOwnsEventQueue);
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    screens_ = ScreenCount(display_);
    // The root's new size after a RandR change: absolute positions span it.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(xcb_, root_, XCB_CW_EVENT_MASK, &rootEvents);
    xcb_flush(xcb_);
    XDisplayKeycodes(display_, &minCode_, &maxCode_);
    // XKB tells its own clients of a new keyboard map with events of its
    // own; the core notice does not come for every change.
    int opcode = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkbEventBase_, &errorBase, &major, &minor)) {
      const unsigned kinds = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display_, XkbUseCoreKbd, kinds, kinds);
      // The modifiers and group TypeKeysym starts from, kept current
      // without a round trip per character.
      const unsigned long state = XkbModifierStateMask | XkbModifierBaseMask | XkbModifierLatchMask |
                                  XkbModifierLockMask | XkbGroupStateMask;
      XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, state, state);
      XFlush(display_);
    } else {
      xkbEventBase_ = -1;
    }
  }
  ~XTestInput() override {
    if (pointerPending_) xcb_discard_reply(xcb_, pointerCookie_.sequence);
    if (Alive()) {
      ForgetBoundKeys();
      XSync(display_, False);
    }
    DropKeyboardMap();
  }
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  unsigned SendMouse(const MouseInput& input) override {
    if (!Alive()) return 0;
    QueueMouse(input);
    xcb_flush(xcb_);
    return Alive() ? 1 : 0;
  }

  unsigned SendMouseAndRequestCursorPos(const MouseInput& input) override {
    if (!Alive()) return 0;
    QueueMouse(input);
    QueueCursorPosRequest();
    xcb_flush(xcb_);
    return Alive() ? 1 : 0;
  }

  unsigned SendKey(const KeyInput& input) override {
    if (!Alive() || RefusesKey(*this, input)) return 0;
    TakeMappingNotices();
    const KeyCode code = CodeOf(input.vk, (input.flags & KEYEVENTF_EXTENDEDKEY) != 0);
    if (code == 0) return 0;
    const bool down = (input.flags & KEYEVENTF_KEYUP) == 0;
    xcb_test_fake_input(xcb_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    stateCurrent_ = false;
    // The keys of one held reading go out together when the hold ends.
    if (holdKeys_) {
      keysUnsent_ = true;
    } else {
      xcb_flush(xcb_);
    }
    if (holdKeys_) {
      const char bit = static_cast<char>(1 << (code % 8));
      keys_[code / 8] = static_cast<char>(down ? (keys_[code / 8] | bit) : (keys_[code / 8] & ~bit));
      sent_[code / 8] = static_cast<char>(sent_[code / 8] | bit);
    }
    return Alive() ? 1 : 0;
  }

  int TypeKeysym(std::uint32_t keysym, bool down) override {
    if (!Alive()) return 0;
    TakeMappingNotices();
    if (Map() == nullptr) return kCannotType;
    if (!down) {
      const auto typed = typed_.find(keysym);
      if (typed == typed_.end()) return 0;
      const KeyCode code = typed->second;
      typed_.erase(typed);
      // Two of the viewer's modifiers may hold one key of the sharer's
      // (AltGr and Mode_switch; both Alts where the layout has one): the
      // key is let go with the last.
      if (!IsHeldModifier(keysym) || !HeldForModifier(code)) FakeKey(code, false);
      FinishKeys();
      return Alive() ? 1 : 0;
    }
    if (IsHeldModifier(keysym)) {
      // The viewer's modifier holds the sharer's own; a spare key bound to
      // the keysym would shift nothing.
      const KeyCode code = HoldingKey(HoldingKeysyms(keysym));
      if (code == 0) return 0;
      if (const std::uint8_t vk = VkOfModifier(keysym)) {
        if (RefusesKey(*this, KeyInput{vk, 0, 0})) return 0;
      }
      const auto previous = typed_.find(keysym);
      const KeyCode before = previous != typed_.end() ? previous->second : 0;
      typed_[keysym] = code;
      if (before != 0 && before != code && !HeldForModifier(before)) FakeKey(before, false);
      FakeKey(code, true);
      FinishKeys();
      return Alive() ? 1 : 0;
    }
    if (!KeyboardStateKnown()) return 0;
    const XkbStateRec state = state_;
    Placement place = Place(static_cast<KeySym>(keysym), state);
    // Caps Lock may turn the key that has the keysym to another one (de's
    // ß to ẞ): it is typed there with Lock let go rather than on a spare
    // key, which would change the sharer's keyboard map.
    if (place.code == 0 && (state.locked_mods & LockMask) != 0) {
      place = Place(static_cast<KeySym>(keysym), state, true);
    }
    if (place.code == 0 && Bind(static_cast<KeySym>(keysym))) place = Place(static_cast<KeySym>(keysym), state);
    if (place.code == 0) return 0;
    for (Binding& binding : bindings_) {
      if (binding.code == place.code) binding.used = ++useCount_;
    }
    // A repeat typed on another key (the map changed meanwhile) lets the
    // first go, so that one release ends it.
    const auto previous = typed_.find(keysym);
    if (previous != typed_.end() && previous->second != place.code) FakeKey(previous->second, false);
    typed_[keysym] = place.code;

    const unsigned held = state.base_mods & PressableModifiers();
    const unsigned letGoBits = held & ~place.modifiers;
    std::vector<KeyCode> letGo;
    if (letGoBits != 0) {
      // The keys that hold them, whoever pressed them: the sharer's Shift
      // too turns the level.
      xcb_query_keymap_reply_t* keys = xcb_query_keymap_reply(xcb_, xcb_query_keymap(xcb_), nullptr);
      for (int code = minCode_; keys != nullptr && code <= maxCode_; ++code) {
        if ((keys->keys[code / 8] & (1 << (code % 8))) == 0) continue;
        if ((ModifiersOf(static_cast<KeyCode>(code)) & letGoBits) == 0) continue;
        letGo.push_back(static_cast<KeyCode>(code));
      }
      std::free(keys);
    }
    std::vector<KeyCode> pressed;
    for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
      if ((place.modifiers & bit) == 0 || (held & bit) != 0) continue;
      if (const KeyCode code = ModifierKey(bit)) pressed.push_back(code);
    }
    // Caps Lock that the key's type does not consume makes clients type
    // the capital of a small letter: it is unlocked for the press.
    KeySym lower = NoSymbol;
    KeySym upper = NoSymbol;
    XConvertCase(static_cast<KeySym>(keysym), &lower, &upper);
    const bool locked = ((state.locked_mods | state.latched_mods) & LockMask) != 0;
    const bool unlock =
        place.unlock || (locked && (place.consumed & LockMask) == 0 && keysym == lower && lower != upper);
    for (const KeyCode code : letGo) FakeKey(code, false);
    for (const KeyCode code : pressed) FakeKey(code, true);
    if (unlock) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    FakeKey(place.code, true);
    if (unlock) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    stateCurrent_ = false;
    for (auto code = pressed.rbegin(); code != pressed.rend(); ++code) FakeKey(*code, false);
    for (const KeyCode code : letGo) FakeKey(code, true);
    FinishKeys();
    return Alive() ? 1 : 0;
  }

  void ForgetBoundKeys() override {
    if (bindings_.empty() || !Alive()) return;
    TakeMappingNotices();
    std::vector<Binding> kept;
    bool changed = false;
    for (const Binding& binding : bindings_) {
      if (IsTyped(binding.code)) {
        kept.push_back(binding);
        continue;
      }
      // A new layout may have given the code a meaning of its own since.
      if (!StillBound(binding)) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, binding.code, 1, &none, 1);
      changed = true;
    }
    bindings_ = std::move(kept);
    if (changed) {
      XFlush(display_);
      KeyboardChanged();
    }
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

  std::uint16_t MapVirtualKey(std::uint8_t vk) override {
    if (!Alive()) return 0;
    TakeMappingNotices();
    return CodeOf(vk, false);
  }

  bool IsKeyDown(std::uint8_t vk) override {
    if (!Alive()) return false;
    TakeMappingNotices();
    char fresh[32] = {};
    if (!holdKeys_) XQueryKeymap(display_, fresh);
    const auto down = [&](KeySym sym) {
      const KeyCode code = CodeOfKeysym(sym);
      if (code == 0) return false;
      if (!holdKeys_) return (fresh[code / 8] & (1 << (code % 8))) != 0;
      return HeldKeyDown(code);
    };
    switch (vk) {
      case VK_SHIFT: return down(XK_Shift_L) || down(XK_Shift_R);
      case VK_CONTROL: return down(XK_Control_L) || down(XK_Control_R);
      case VK_MENU: return down(XK_Alt_L) || down(XK_Alt_R);
      default: break;
    }
    for (const KeySym sym : KeysymsOf(vk, false)) {
      if (down(sym)) return true;
    }
    return false;
  }

  bool IsToggled(std::uint8_t vk) override {
    if (!Alive()) return false;
    TakeMappingNotices();
    unsigned modifier = 0;
    if (vk == VK_CAPITAL) {
      modifier = XCB_MOD_MASK_LOCK;
    } else if (vk == VK_NUMLOCK) {
      // Num Lock's modifier is whichever the map binds its key to.
      const KeyCode code = CodeOfKeysym(XK_Num_Lock);
      modifier = code != 0 ? ModifiersOf(code) : 0;
    }
    if (modifier == 0) return false;
    if (holdKeys_ && modifiersRead_) return (modifiers_ & modifier) != 0;
    xcb_query_pointer_reply_t* at = xcb_query_pointer_reply(xcb_, xcb_query_pointer(xcb_, root_), nullptr);
    const bool on = at != nullptr && (at->mask & modifier) != 0;
    std::free(at);
    return on;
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
    xcb_query_pointer_reply_t* at = xcb_query_pointer_reply(xcb_, xcb_query_pointer(xcb_, root_), nullptr);
    RoundTripDone();
    // The modifiers in the answer stand for the held keyboard reading until
    // a key bound to a set modifier is asked about.
    if (holdKeys_ && at != nullptr && !modifiersRead_ && !keysRead_) {
      modifiers_ = at->mask;
      modifiersRead_ = true;
    }
    return PointerOf(at, out);
  }

  void RequestCursorPos() override {
    if (!Alive()) return;
    QueueCursorPosRequest();
    xcb_flush(xcb_);
  }

  bool TakeRequestedCursorPos(Point& out) override {
    if (!pointerPending_) return false;
    pointerPending_ = false;
    // The answer has usually been read along with a later one, or waits in
    // the socket: look without blocking first.
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(xcb_, pointerCookie_.sequence, &reply, &error) == 0) {
      reply = xcb_query_pointer_reply(xcb_, pointerCookie_, &error);
    }
    std::free(error);
    RoundTripDone();
    return PointerOf(static_cast<xcb_query_pointer_reply_t*>(reply), out);
  }

  void HoldKeyboardState(bool hold) override {
    if (keysUnsent_) xcb_flush(xcb_);
    keysUnsent_ = false;
    holdKeys_ = hold;
    keysRead_ = false;
    modifiersRead_ = false;
    std::memset(keys_, 0, sizeof keys_);
    std::memset(sent_, 0, sizeof sent_);
  }

  bool Alive() override { return connection_->Alive() && xcb_connection_has_error(xcb_) == 0; }

 private:
  // 0..65535 back to a pixel of a side of that length.
  static int Scale(std::int32_t absolute, int side) {
    return static_cast<int>(std::lround(double(absolute) * double(side - 1) / 65535.0));
  }

  // Takes the answer over; false when there is none or the pointer is on
  // another screen.
  bool PointerOf(xcb_query_pointer_reply_t* at, Point& out) {
    const bool ok = at != nullptr && at->same_screen;
    if (ok) out = Point{at->root_x, at->root_y};
    std::free(at);
    return ok && Alive();
  }

  void QueueMouse(const MouseInput& input) {
    if (input.flags & MOUSEEVENTF_MOVE) {
      if (input.flags & MOUSEEVENTF_ABSOLUTE) {
        TakeScreenNotices();
        const int x = Scale(input.dx, width_);
        const int y = Scale(input.dy, height_);
        // XTest moves the pointer within the X screen it is on, whatever
        // root it is given: only a warp takes it onto ours (:N.1) from
        // another screen of the display.
        if (screens_ > 1) {
          xcb_warp_pointer(xcb_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                           static_cast<std::int16_t>(y));
        }
        Fake(XCB_MOTION_NOTIFY, 0, root_, x, y);
      } else {
        Fake(XCB_MOTION_NOTIFY, 1, XCB_NONE, input.dx, input.dy);
      }
    }
    // Windows' buttons are the physical ones; so are XTest's, which the
    // server maps through the pointer map as it does a real mouse's.
    static const struct {
      std::uint32_t flag;
      std::uint8_t button;
      bool down;
    } kButtons[] = {
        {MOUSEEVENTF_LEFTDOWN, 1, true},    {MOUSEEVENTF_LEFTUP, 1, false},
        {MOUSEEVENTF_RIGHTDOWN, 3, true},   {MOUSEEVENTF_RIGHTUP, 3, false},
        {MOUSEEVENTF_MIDDLEDOWN, 2, true},  {MOUSEEVENTF_MIDDLEUP, 2, false},
    };
    for (const auto& b : kButtons) {
      if (input.flags & b.flag) Fake(b.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b.button, XCB_NONE, 0, 0);
    }
    if ((input.flags & MOUSEEVENTF_WHEEL) && input.mouseData != 0) {
      const std::uint8_t button = input.mouseData > 0 ? 4 : 5;
      const int steps = std::max(1, std::abs(input.mouseData) / WHEEL_DELTA);
      for (int i = 0; i < steps; ++i) {
        Fake(XCB_BUTTON_PRESS, button, XCB_NONE, 0, 0);
        Fake(XCB_BUTTON_RELEASE, button, XCB_NONE, 0, 0);
      }
    }
  }

  void Fake(std::uint8_t type, std::uint8_t detail, xcb_window_t root, int x, int y) {
    xcb_test_fake_input(xcb_, type, detail, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
  }

  // Asks after everything queued so far; a newer question replaces an
  // older one.
  void QueueCursorPosRequest() {
    if (pointerPending_) xcb_discard_reply(xcb_, pointerCookie_.sequence);
    pointerCookie_ = xcb_query_pointer(xcb_, root_);
    pointerPending_ = true;
  }

  // Whether the key is down by the held reading and the keys sent since.
  // A key bound to a modifier that the reading's modifiers lack is up;
  // anything else asks the server for the whole keyboard, once per hold.
  bool HeldKeyDown(KeyCode code) {
    const char bit = static_cast<char>(1 << (code % 8));
    if (!keysRead_ && (sent_[code / 8] & bit) == 0) {
      const unsigned modifiers = ModifiersOf(code);
      if (modifiersRead_ && modifiers != 0 && (modifiers_ & modifiers) == 0) return false;
      ReadKeyboard();
    }
    return (keys_[code / 8] & bit) != 0;
  }

  // The whole keyboard, under the keys sent since the hold began.
  void ReadKeyboard() {
    xcb_query_keymap_reply_t* keys = xcb_query_keymap_reply(xcb_, xcb_query_keymap(xcb_), nullptr);
    if (keys) {
      static_assert(sizeof keys_ == sizeof keys->keys, "a keymap reading is 32 bytes");
      for (std::size_t i = 0; i < sizeof keys_; ++i) {
        keys_[i] = static_cast<char>((keys->keys[i] & ~sent_[i]) | (keys_[i] & sent_[i]));
      }
      keysRead_ = true;
    }
    std::free(keys);
  }

  // The core modifier bits the key sets; read once per map.
  unsigned ModifiersOf(KeyCode code) {
    if (!modifierMapKnown_) {
      modifierMapKnown_ = true;
      modifierBits_.fill(0);
      if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        for (int modifier = 0; modifier < 8; ++modifier) {
          for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode key = map->modifiermap[modifier * map->max_keypermod + i];
            if (key != 0) modifierBits_[key] = static_cast<std::uint8_t>(modifierBits_[key] | (1u << modifier));
          }
        }
        XFreeModifiermap(map);
      }
    }
    return modifierBits_[code];
  }

  // The server tells every client of a new pointer or keyboard map; the
  // notices come in with the answers to other questions. Reading them here
  // keeps the cached maps current without a round trip of its own.
  void TakeMappingNotices() {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(xcb_)) TakeNotice(event);
  }

  // Reads what waits in the socket too: a mouse event brings no answer
  // along which the notice of a new screen size would be read.
  void TakeScreenNotices() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(xcb_)) TakeNotice(event);
  }

  void TakeNotice(xcb_generic_event_t* event) {
    const int type = event->response_type & 0x7F;
    if (type == XCB_CONFIGURE_NOTIFY) {
      const auto* notice = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (notice->window == root_) {
        width_ = notice->width;
        height_ = notice->height;
      }
    } else if (type == XCB_MAPPING_NOTIFY) {
      const auto* notice = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
      if (notice->request == XCB_MAPPING_POINTER) {
        swapKnown_ = false;
      } else if (notice->request == XCB_MAPPING_MODIFIER) {
        modifierMapKnown_ = false;
      } else {
        KeyboardChanged();
      }
    } else if (xkbEventBase_ >= 0 && type == xkbEventBase_) {
      // The XKB event's kind in its second byte; a state notice carries
      // the modifiers (base, latched, locked) and the group at 10..13.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
      if (bytes[1] == XkbStateNotify) {
        state_.base_mods = bytes[10];
        state_.latched_mods = bytes[11];
        state_.locked_mods = bytes[12];
        state_.group = bytes[13];
      } else {
        KeyboardChanged();
      }
    }
    std::free(event);
  }

  void KeyboardChanged() {
    DropKeyboardMap();
    scanKnown_.reset();
    modifierMapKnown_ = false;
    // Xlib's own core table serves when XKB is missing.
    XMappingEvent notice{};
    notice.type = MappingNotify;
    notice.display = display_;
    notice.request = MappingKeyboard;
    notice.first_keycode = minCode_;
    notice.count = maxCode_ - minCode_ + 1;
    XRefreshKeyboardMapping(&notice);
  }

  void DropKeyboardMap() {
    if (map_ != nullptr) XkbFreeKeyboard(map_, XkbAllComponentsMask, True);
    map_ = nullptr;
    mapTried_ = false;
  }

  // The keyboard map, read once per change; null without XKB.
  XkbDescPtr Map() {
    if (!mapTried_ && xkbEventBase_ >= 0) {
      mapTried_ = true;
      map_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    }
    return map_;
  }

  // The keysym of the key at that level of its first group; NoSymbol when
  // it has none.
  KeySym SymAt(KeyCode code, unsigned level) {
    XkbDescPtr map = Map();
    if (map == nullptr) return XkbKeycodeToKeysym(display_, code, 0, static_cast<int>(level));
    if (code < map->min_key_code || code > map->max_key_code || XkbKeyNumGroups(map, code) == 0) return NoSymbol;
    if (level >= XkbKeyGroupWidth(map, code, 0)) return NoSymbol;
    return XkbKeySymEntry(map, code, static_cast<int>(level), 0);
  }

  // The first key that has the keysym, the lowest level first, as the
  // core look-up orders them.
  KeyCode CodeOfKeysym(KeySym sym) {
    XkbDescPtr map = Map();
    if (map == nullptr) return XKeysymToKeycode(display_, sym);
    for (unsigned level = 0;; ++level) {
      bool deeper = false;
      for (int code = minCode_; code <= maxCode_; ++code) {
        const auto key = static_cast<KeyCode>(code);
        if (code < map->min_key_code || code > map->max_key_code || XkbKeyNumGroups(map, key) == 0) continue;
        if (level >= XkbKeyGroupWidth(map, key, 0)) continue;
        deeper = true;
        if (XkbKeySymEntry(map, key, static_cast<int>(level), 0) == sym) return key;
      }
      if (!deeper) return 0;
    }
  }

  // The key and level that type c, searched in XKB's map.
  std::uint16_t SearchKeyScan(unsigned char c) {
    const KeySym wanted = c;
    // The lowest level wins, as the plain key is what a user would press.
    static const std::uint16_t kLevelBits[] = {0, kScanShift, kScanCtrl | kScanAlt,
                                               kScanShift | kScanCtrl | kScanAlt};
    for (unsigned level = 0; level < 4; ++level) {
      for (int code = minCode_; code <= maxCode_; ++code) {
        if (SymAt(static_cast<KeyCode>(code), level) != wanted) continue;
        const std::uint8_t vk = VkOfBaseKeysym(SymAt(static_cast<KeyCode>(code), 0));
        if (vk != 0) return static_cast<std::uint16_t>(vk | kLevelBits[level]);
      }
    }
    return kNoKey;
  }

  // The events sent before an answer just read have all come in: the state
  // notices among them make the kept keyboard state current.
  void RoundTripDone() {
    TakeMappingNotices();
    if (stateKnown_) stateCurrent_ = true;
  }

  // Makes state_ current: from the notices, or asked for when keys went
  // out since the last answer (or ever) and their notices may not be in.
  bool KeyboardStateKnown() {
    if (stateKnown_ && stateCurrent_) return true;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    // The notices that came in before the answer are older than it.
    TakeMappingNotices();
    state_ = state;
    stateKnown_ = true;
    stateCurrent_ = true;
    return true;
  }

  // A key and the modifiers that type a keysym with it.
  struct Placement {
    KeyCode code = 0;
    unsigned modifiers = 0;
    unsigned consumed = 0;  // the modifiers the key's type consumes at that level
    bool unlock = false;    // with Caps Lock let go for the press
  };

  // A keysym bound to a spare key code for typing.
  struct Binding {
    KeyCode code = 0;
    KeySym syms[2] = {NoSymbol, NoSymbol};
    int count = 1;
    unsigned long used = 0;
  };

  // The level a key type gives with these modifiers, and the modifiers it
  // consumes there (a client applies the others, Caps Lock among them).
  static unsigned LevelOf(const XkbKeyTypeRec& type, unsigned modifiers, unsigned* consumed = nullptr) {
    if (consumed != nullptr) *consumed = type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
      const XkbKTMapEntryRec& entry = type.map[i];
      if (!entry.active || entry.mods.mask != modifiers) continue;
      if (consumed != nullptr && type.preserve != nullptr) *consumed &= ~type.preserve[i].mask;
      return entry.level;
    }
    return 0;
  }

  // The group a key shows in the keyboard's effective group.
  static int GroupOf(XkbDescPtr map, KeyCode code, int group) {
    const int groups = XkbKeyNumGroups(map, code);
    if (group < groups) return group;
    const unsigned char info = XkbKeyGroupInfo(map, code);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbRedirectIntoRange: {
        const int redirected = XkbOutOfRangeGroupNumber(info);
        return redirected < groups ? redirected : 0;
      }
      case XkbClampIntoRange: return groups - 1;
      default: return group % groups;
    }
  }

  // The modifiers TypeKeysym sets or clears itself: Shift and those of
  // the level-shift keys, whichever modifiers the map binds them to.
  unsigned PressableModifiers() {
    unsigned bits = 0;
    for (const unsigned bit : {unsigned{ShiftMask}, 0x08u, 0x10u, 0x20u, 0x40u, 0x80u}) {
      if (ModifierKey(bit) != 0) bits |= bit;
    }
    return bits;
  }

  // A key that sets the modifier while held: a Shift key, or a level-shift
  // key bound to it; 0 when there is none.
  KeyCode ModifierKey(unsigned bit) {
    for (int code = minCode_; code <= maxCode_; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if ((ModifiersOf(key) & bit) == 0) continue;
      const KeySym sym = SymAt(key, 0);
      if (bit == ShiftMask ? (sym == XK_Shift_L || sym == XK_Shift_R)
                           : (sym == XK_ISO_Level3_Shift || sym == XK_ISO_Level5_Shift)) {
        return key;
      }
    }
    return 0;
  }

  // The key that sets a modifier while held: the one whose first level is
  // the first keysym, else the second, bound to a modifier; 0 when the
  // layout has neither. A key with the keysym on a later level only (X's
  // placeholders for Alt_L, Meta_L...) sets nothing.
  KeyCode HoldingKey(const std::array<KeySym, 2>& keysyms) {
    for (const KeySym wanted : keysyms) {
      for (int code = minCode_; code <= maxCode_; ++code) {
        const auto key = static_cast<KeyCode>(code);
        if (SymAt(key, 0) == wanted && ModifiersOf(key) != 0) return key;
      }
    }
    return 0;
  }

  // The key of the active group that types the keysym with the fewest
  // changes to the Shift and level-shift modifiers held now; the locked
  // ones (Caps Lock, Num Lock) count as they stand, unless unlocked: then
  // as with Caps Lock let go.
  Placement Place(KeySym wanted, const XkbStateRec& state, bool unlocked = false) {
    XkbDescPtr map = Map();
    Placement best;
    if (map == nullptr) return best;
    const unsigned pressable = PressableModifiers();
    const unsigned held = state.base_mods & pressable;
    const unsigned locked = unlocked ? state.locked_mods & ~LockMask : state.locked_mods;
    const unsigned others = (state.base_mods & ~pressable) | state.latched_mods | locked;
    int bestCost = INT_MAX;
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (XkbKeyNumGroups(map, key) == 0) continue;
      const int group = GroupOf(map, key, state.group);
      const XkbKeyTypeRec* type = XkbKeyKeyType(map, key, group);
      const int width = XkbKeyGroupWidth(map, key, group);
      for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(map, key, level, group) != wanted) continue;
        // Every set of the modifiers it may press, the empty one first.
        for (unsigned mods = pressable;; mods = (mods - 1) & pressable) {
          const unsigned wantedMods = pressable & ~mods;
          unsigned consumed = 0;
          if (LevelOf(*type, (wantedMods | others) & type->mods.mask, &consumed) == static_cast<unsigned>(level)) {
            const int cost = __builtin_popcount(wantedMods ^ held);
            if (cost < bestCost) {
              bestCost = cost;
              best = Placement{key, wantedMods, consumed, unlocked};
            }
          }
          if (mods == 0) break;
        }
      }
    }
    return best;
  }

  // Binds the keysym (with its other case) to a spare key code: one with
  // no symbols, else the bound one typed longest ago that is not down.
  // They stay bound until ForgetBoundKeys: a client may read a key's
  // symbols only after its press has come in.
  bool Bind(KeySym keysym) {
    XkbDescPtr map = Map();
    if (map == nullptr) return false;
    KeyCode code = 0;
    for (int candidate = maxCode_; candidate >= minCode_ && code == 0; --candidate) {
      const auto key = static_cast<KeyCode>(candidate);
      if (candidate >= map->min_key_code && candidate <= map->max_key_code && XkbKeyNumGroups(map, key) == 0 &&
          ModifiersOf(key) == 0 && !IsTyped(key)) {
        code = key;
      }
    }
    Binding* reused = nullptr;
    if (code == 0) {
      for (Binding& binding : bindings_) {
        if (!IsTyped(binding.code) && (reused == nullptr || binding.used < reused->used)) reused = &binding;
      }
      if (reused == nullptr) return false;
      code = reused->code;
    }
    Binding binding;
    binding.code = code;
    KeySym lower = NoSymbol;
    KeySym upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    if (lower != upper) {
      binding.syms[0] = lower;
      binding.syms[1] = upper;
      binding.count = 2;
    } else {
      binding.syms[0] = keysym;
    }
    XChangeKeyboardMapping(display_, code, binding.count, binding.syms, 1);
    if (reused != nullptr) {
      *reused = binding;
    } else {
      bindings_.push_back(binding);
    }
    // Read again (after the change, on the same connection) when next
    // asked for.
    KeyboardChanged();
    return true;
  }

  bool StillBound(const Binding& binding) {
    XkbDescPtr map = Map();
    if (map == nullptr || binding.code < map->min_key_code || binding.code > map->max_key_code) return false;
    if (XkbKeyNumGroups(map, binding.code) != 1 || XkbKeyGroupWidth(map, binding.code, 0) != binding.count) {
      return false;
    }
    for (int level = 0; level < binding.count; ++level) {
      if (XkbKeySymEntry(map, binding.code, level, 0) != binding.syms[level]) return false;
    }
    return true;
  }

  bool IsTyped(KeyCode code) const {
    return std::any_of(typed_.begin(), typed_.end(), [code](const auto& typed) { return typed.second == code; });
  }

  // Whether one of the viewer's modifiers still holds the key.
  bool HeldForModifier(KeyCode code) const {
    return std::any_of(typed_.begin(), typed_.end(), [code](const auto& typed) {
      return typed.second == code && IsHeldModifier(typed.first);
    });
  }

  void FakeKey(KeyCode code, bool down) {
    xcb_test_fake_input(xcb_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    stateCurrent_ = false;
    if (holdKeys_) {
      const char bit = static_cast<char>(1 << (code % 8));
      keys_[code / 8] = static_cast<char>(down ? (keys_[code / 8] | bit) : (keys_[code / 8] & ~bit));
      sent_[code / 8] = static_cast<char>(sent_[code / 8] | bit);
    }
  }

  // The keys of one held reading go out together when the hold ends.
  void FinishKeys() {
    if (holdKeys_) {
      keysUnsent_ = true;
    } else {
      xcb_flush(xcb_);
    }
  }

  KeyCode CodeOf(std::uint8_t vk, bool extended) {
    for (const KeySym sym : KeysymsOf(vk, extended)) {
      if (const KeyCode code = CodeOfKeysym(sym)) return code;
    }
    return 0;
  }

  std::unique_ptr<XConnection> connection_;
  Display* display_;
  // Xlib's own connection, which every per-event request goes through.
  xcb_connection_t* xcb_;
  xcb_window_t root_;
  bool pointerPending_ = false;
  xcb_query_pointer_cookie_t pointerCookie_{};
  // The held keyboard reading (HoldKeyboardState).
  bool holdKeys_ = false;
  bool keysRead_ = false;
  bool keysUnsent_ = false;
  char keys_[32] = {};
  // The keys sent while held, whose state keys_ tells whatever was read.
  char sent_[32] = {};
  bool modifiersRead_ = false;
  unsigned modifiers_ = 0;
  std::array<std::uint8_t, 256> modifierBits_{};
  bool modifierMapKnown_ = false;
  // VkKeyScan's answers by character.
  std::array<std::uint16_t, 256> scans_{};
  std::bitset<256> scanKnown_;
  XkbDescPtr map_ = nullptr;
  bool mapTried_ = false;
  // The keyboard's modifiers and group, by the state notices; current
  // unless keys went out since the last answer.
  XkbStateRec state_{};
  bool stateKnown_ = false;
  bool stateCurrent_ = false;
  // The keys TypeKeysym pressed, by keysym, for their releases.
  std::map<std::uint32_t, KeyCode> typed_;
  std::vector<Binding> bindings_;
  unsigned long useCount_ = 0;
  int minCode_ = 0;
  int maxCode_ = 0;
  int xkbEventBase_ = -1;
  int width_ = 0;
  int height_ = 0;
  int screens_ = 1;  // X screens of the display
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

std::uint32_t LegacyKeysym(std::uint32_t keysym) {
  if (keysym < 0x01000000 || keysym > 0x0110FFFF) return keysym;
  const std::uint32_t point = keysym - 0x01000000;
  // Control characters are no keys' characters; X's own keysyms for some
  // of them (BackSpace, Escape) are keys of other kinds.
  if (point < 0x20 || (point >= 0x7F && point < 0xA0)) return keysym;
  const xkb_keysym_t legacy = xkb_utf32_to_keysym(point);
  return legacy != XKB_KEY_NoSymbol ? legacy : keysym;
}

namespace {

bool IsSwitchKey(std::uint8_t vk) { return vk == VK_BACK || (vk >= VK_F1 && vk <= VK_F12); }
bool IsControl(std::uint8_t vk) { return vk == VK_CONTROL || vk == 0xA2 || vk == 0xA3; }
bool IsAlt(std::uint8_t vk) { return vk == VK_MENU || vk == 0xA4 || vk == 0xA5; }

bool AnySwitchKeyDown(IInput& input) {
  if (input.IsKeyDown(VK_BACK)) return true;
  for (std::uint8_t vk = VK_F1; vk <= VK_F12; ++vk) {
    if (input.IsKeyDown(vk)) return true;
  }
  return false;
}

}  // namespace

bool RefusesKey(IInput& input, const KeyInput& key) {
  if (key.flags & KEYEVENTF_KEYUP) return false;
  if (IsSwitchKey(key.vk)) return input.IsKeyDown(VK_CONTROL) && input.IsKeyDown(VK_MENU);
  // The switch key held first: the server would repeat it once both
  // modifiers are down.
  if (IsControl(key.vk)) return input.IsKeyDown(VK_MENU) && AnySwitchKeyDown(input);
  if (IsAlt(key.vk)) return input.IsKeyDown(VK_CONTROL) && AnySwitchKeyDown(input);
  return false;
}

}  // namespace plat::input
