#include "vnc_server/ScreenSharingKeymap.h"

#include <memory>
#include <mutex>

#include "log/Log.h"
#include "platform/Input.h"

namespace norv::screen_sharing_keymap {

namespace impl {

namespace {

using namespace plat::input;

struct Pair {
  std::uint32_t keysym;
  std::uint8_t vk;
  bool extended;
};

// Keysyms after the X11 keysym definitions, virtual keys as Windows defines
// them. KP_Begin stands twice; the table keeps one.
const Pair kPairs[] = {
    {0xFF08, 0x08, false}, {0xFF09, 0x09, false}, {0xFF0B, 0x0C, false}, {0xFF0D, 0x0D, false},
    {0xFF13, 0x13, false}, {0xFF1B, 0x1B, false}, {0xFF21, 0x19, false}, {0xFF2E, 0x15, false},
    {0xFF50, 0x24, true}, {0xFF51, 0x25, true}, {0xFF52, 0x26, true}, {0xFF53, 0x27, true},
    {0xFF54, 0x28, true}, {0xFF55, 0x21, true}, {0xFF56, 0x22, true}, {0xFF57, 0x23, true},
    {0xFF60, 0x29, false}, {0xFF61, 0x2C, false}, {0xFF62, 0x2B, false}, {0xFF63, 0x2D, true},
    {0xFF6A, 0x2F, false}, {0xFF6B, 0x03, true}, {0xFF80, 0x20, false}, {0xFF89, 0x09, false},
    {0xFF8D, 0x0D, true}, {0xFF91, 0x70, false}, {0xFF92, 0x71, false}, {0xFF93, 0x72, false},
    {0xFF94, 0x73, false}, {0xFF95, 0x24, false}, {0xFF96, 0x25, false}, {0xFF97, 0x26, false},
    {0xFF98, 0x27, false}, {0xFF99, 0x28, false}, {0xFF9A, 0x21, false}, {0xFF9B, 0x22, false},
    {0xFF9C, 0x23, false}, {0xFF9D, 0x0C, false}, {0xFF9D, 0x0C, false}, {0xFF9E, 0x2D, false},
    {0xFF9F, 0x2E, false}, {0xFFAA, 0x6A, false}, {0xFFAB, 0x6B, false}, {0xFFAC, 0x6C, false},
    {0xFFAD, 0x6D, false}, {0xFFAE, 0x6E, false}, {0xFFAF, 0x6F, true}, {0xFFB0, 0x60, false},
    {0xFFB1, 0x61, false}, {0xFFB2, 0x62, false}, {0xFFB3, 0x63, false}, {0xFFB4, 0x64, false},
    {0xFFB5, 0x65, false}, {0xFFB6, 0x66, false}, {0xFFB7, 0x67, false}, {0xFFB8, 0x68, false},
    {0xFFB9, 0x69, false}, {0xFFBE, 0x70, false}, {0xFFBF, 0x71, false}, {0xFFC0, 0x72, false},
    {0xFFC1, 0x73, false}, {0xFFC2, 0x74, false}, {0xFFC3, 0x75, false}, {0xFFC4, 0x76, false},
    {0xFFC5, 0x77, false}, {0xFFC6, 0x78, false}, {0xFFC7, 0x79, false}, {0xFFC8, 0x7A, false},
    {0xFFC9, 0x7B, false}, {0xFFCA, 0x7C, false}, {0xFFCB, 0x7D, false}, {0xFFCC, 0x7E, false},
    {0xFFCD, 0x7F, false}, {0xFFCE, 0x80, false}, {0xFFCF, 0x81, false}, {0xFFD0, 0x82, false},
    {0xFFD1, 0x83, false}, {0xFFD2, 0x84, false}, {0xFFD3, 0x85, false}, {0xFFD4, 0x86, false},
    {0xFFD5, 0x87, false}, {0xFFE1, 0x10, false}, {0xFFE2, 0xA1, false}, {0xFFE3, 0x11, false},
    {0xFFE4, 0x11, true}, {0xFFE9, 0x12, false}, {0xFFEA, 0xA5, true}, {0xFFFF, 0x2E, true},
};

bool IsLatin1(std::uint32_t keysym) {
  return (keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF);
}

// Keysyms that type a character: Latin-1, the legacy character sets
// (Latin-2 to the currency signs: Cyrillic, Greek, the euro...), the dead
// keys, and Unicode keysyms. Modifiers and function keys are not.
bool IsCharacter(std::uint32_t keysym) {
  return IsLatin1(keysym) || (keysym >= 0x100 && keysym < 0x2100) || (keysym >= 0xFE50 && keysym <= 0xFE93) ||
         (keysym >= 0x01000100 && keysym <= 0x0110FFFF);
}

// A viewer's AltGr: the level-three shift, or Mode_switch of older maps.
bool IsLevelThreeShift(std::uint32_t keysym) { return keysym == 0xFE03 || keysym == 0xFF7E; }

// X's keyboard maps give the Alt keys Meta on their Shift level: a viewer
// that reads the keysym from the key's state sends Meta_L for its Alt
// pressed or let go with Shift held. It stands for the Alt of its side, or
// that Alt would be held on the sharer for good.
std::uint32_t AltOfMeta(std::uint32_t keysym) {
  if (keysym == 0xFFE7) return 0xFFE9;
  if (keysym == 0xFFE8) return 0xFFEA;
  return keysym;
}

// The table's modifiers: Shift, Control and Alt of either side.
bool IsSidedModifier(std::uint32_t keysym) {
  return (keysym >= 0xFFE1 && keysym <= 0xFFE4) || keysym == 0xFFE9 || keysym == 0xFFEA;
}

// Letters with a small and a capital form in Latin-1, which Caps Lock
// turns into each other.
bool IsCased(std::uint32_t keysym) {
  const std::uint32_t small = keysym | 0x20;
  return (small >= 'a' && small <= 'z') || (small >= 0xE0 && small <= 0xFE && small != 0xF7);
}

// The keypad keys' level the keysym stands for: 1 for a digit, the
// decimal point or the separator, 0 for what the key does without Num
// Lock; -1 off the keypad.
int KeypadLevel(std::uint32_t keysym) {
  if ((keysym >= 0xFFB0 && keysym <= 0xFFB9) || keysym == 0xFFAE || keysym == 0xFFAC) return 1;
  if (keysym >= 0xFF95 && keysym <= 0xFF9F) return 0;
  return -1;
}

// The main block's keysym of a keypad keysym's meaning; 0 for KP_Begin,
// which has none.
std::uint32_t MainBlockKeysym(std::uint32_t keysym) {
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return '0' + (keysym - 0xFFB0);
  switch (keysym) {
    case 0xFFAE: return '.';
    case 0xFFAC: return ',';  // KP_Separator
    case 0xFF95: return 0xFF50;  // Home
    case 0xFF96: return 0xFF51;  // Left
    case 0xFF97: return 0xFF52;  // Up
    case 0xFF98: return 0xFF53;  // Right
    case 0xFF99: return 0xFF54;  // Down
    case 0xFF9A: return 0xFF55;  // Prior
    case 0xFF9B: return 0xFF56;  // Next
    case 0xFF9C: return 0xFF57;  // End
    case 0xFF9E: return 0xFF63;  // Insert
    case 0xFF9F: return 0xFFFF;  // Delete
    default: return 0;
  }
}

// A modifier held or let go for the length of one typed character.
struct ModifierGuard {
  std::uint8_t vk;
  bool released = false;
  bool pressed = false;

  void Press(IInput& input) {
    if (input.IsKeyDown(vk)) return;
    SendKey(input, vk, 0);
    pressed = true;
  }
  void Release(IInput& input) {
    if (!input.IsKeyDown(vk)) return;
    SendKey(input, vk, KEYEVENTF_KEYUP);
    released = true;
  }
  void Restore(IInput& input) const {
    if (pressed) SendKey(input, vk, KEYEVENTF_KEYUP);
    if (released) SendKey(input, vk, 0);
  }
};

const char kDoKeyEvent[] = "norv::screen_sharing_keymap::impl::Mapping::DoKeyEvent: ";

// Whether the key's press is refused (RefusesKey), with the warning.
bool Refused(IInput& input, const KeyInput& key) {
  if (!RefusesKey(input, key)) return false;
  LogWarning("Remote control: refused key %u: with Ctrl, Alt and Backspace or F1-F12 down together it would "
             "switch or end the X session",
             unsigned{key.vk});
  return true;
}

}  // namespace

Mapping::Mapping() {
  for (const Pair& pair : kPairs) keys_.emplace(pair.keysym, Key{pair.vk, pair.extended});
}

const Key* Mapping::Find(std::uint32_t keysym) const {
  const auto found = keys_.find(keysym);
  return found == keys_.end() ? nullptr : &found->second;
}

void Mapping::DoKeyEvent(IInput& input, std::uint32_t keysym, bool down) const {
  // Some viewers send a character's Unicode keysym where X has one of its
  // own, which is the one the sharer's layout lists.
  keysym = LegacyKeysym(keysym);
  keysym = AltOfMeta(keysym);
  // The character the viewer means, on whatever layout the sharer has.
  // The viewer's AltGr holds the sharer's: a key or a button it comes
  // with reaches the application with it. Its Shift, Control and Alt hold
  // the sharer's key of that side, or the other side's where the layout
  // has none (de's right Alt is its AltGr).
  if (IsSidedModifier(keysym) && down && Refused(input, KeyInput{Find(keysym)->vk, 0, 0})) return;
  if ((IsCharacter(keysym) || IsLevelThreeShift(keysym) || IsSidedModifier(keysym)) &&
      input.TypeKeysym(keysym, down) != IInput::kCannotType) {
    return;
  }
  if (IsLatin1(keysym)) {
    std::uint16_t scan = input.VkKeyScan(static_cast<char>(keysym & 0xFF));
    if (scan == kNoKey) return;
    // The viewer sends the letter it means: with the sharer's Caps Lock on,
    // its key types the other case unless Shift is turned the other way.
    if (down && IsCased(keysym) && (scan & (kScanCtrl | kScanAlt)) == 0 && input.IsToggled(VK_CAPITAL)) {
      scan = static_cast<std::uint16_t>(scan ^ kScanShift);
    }
    ModifierGuard control{VK_CONTROL};
    ModifierGuard menu{VK_MENU};
    ModifierGuard shift{VK_SHIFT};
    ModifierGuard leftShift{VK_LSHIFT};
    ModifierGuard rightShift{VK_RSHIFT};
    if (down) {
      if (scan & kScanCtrl) control.Press(input);
      if (scan & kScanAlt) menu.Press(input);
      if (scan & kScanShift) {
        shift.Press(input);
      } else {
        leftShift.Release(input);
        rightShift.Release(input);
      }
    }
    SendKey(input, static_cast<std::uint8_t>(scan & 0xFF), down ? 0 : KEYEVENTF_KEYUP);
    for (const ModifierGuard* guard : {&rightShift, &leftShift, &shift, &menu, &control}) guard->Restore(input);
    return;
  }
  NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
      << kDoKeyEvent << "Special key " << keysym << ' ' << (down ? "DOWN" : "UP");
  const Key* key = Find(keysym);
  if (key == nullptr) {
    NORV_LOG(norv::log::TRACE2, norv::log::GENERAL) << kDoKeyEvent << "Skipping key " << keysym;
    return;
  }
  // The viewer sends the digit or the movement it means; the sharer's
  // keypad key types the digit only with its Num Lock on. When it would type
  // the other, or the layout has no keypad key of it (KP_Separator but on
  // de's keypad), the main block's key of the same meaning stands in.
  const int level = KeypadLevel(keysym);
  if (level >= 0 && ((level == 1) != input.IsToggled(VK_NUMLOCK) || input.MapVirtualKey(key->vk) == 0)) {
    const std::uint32_t instead = MainBlockKeysym(keysym);
    if (instead != 0) DoKeyEvent(input, instead, down);
    return;
  }
  SendKey(input, key->vk, (key->extended ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP));
}

const Mapping& Instance() {
  // Built by the first caller; the others wait for it. Freed at exit.
  static std::once_flag once;
  static std::unique_ptr<const Mapping> mapping;
  std::call_once(once, [] { mapping = std::make_unique<const Mapping>(); });
  return *mapping;
}

unsigned SendKey(IInput& input, std::uint8_t vk, std::uint32_t flags) {
  const std::uint16_t scan = input.MapVirtualKey(vk);
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::screen_sharing_keymap::impl::SendKey: Sending key: " << unsigned{vk} << " flag=" << flags
      << " wScan=" << scan;
  const KeyInput key{vk, scan, flags};
  if (Refused(input, key)) return 0;
  return input.SendKey(key);
}

}  // namespace impl

void DoKeyEvent(plat::input::IInput& input, std::uint32_t keysym, bool down) {
  impl::Instance().DoKeyEvent(input, keysym, down);
}

}  // namespace norv::screen_sharing_keymap
