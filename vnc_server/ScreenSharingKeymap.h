#pragma once
// Remote key events: an X11 keysym from a viewer (a Unicode one taken as
// X's own keysym of its character, where there is one) becomes virtual-key
// presses on the sharer's keyboard. Keysyms of the fixed table of special
// keys map to one virtual key each; character keysyms are typed by the
// injection on the sharer's current layout (IInput::TypeKeysym), or, by one
// that can't, Latin-1 ones with whatever Shift, Ctrl and Alt their key needs
// (Shift turned round for letters under Caps Lock), and the modifiers are
// put back as they were. A keypad key the local Num Lock would turn into
// its other meaning, or that the layout's keypad lacks, is typed with the
// main block's key of the viewer's. Where the injection types keysyms, the
// viewer's Shift, Control and Alt hold the sharer's key of that side (the
// other side's where the layout has none), its Meta the sharer's Alt of
// that side, and its AltGr (ISO_Level3_Shift, Mode_switch) the sharer's
// level-three key. Everything else is skipped.
//
// Threads: the table is built once, on first use, by whichever thread gets
// there first; events come from the session's control sequencer.

#include <cstddef>
#include <cstdint>
#include <map>

namespace plat::input {
class IInput;
}

namespace norv::screen_sharing_keymap {

// Injects the press (down) or release of keysym through input.
void DoKeyEvent(plat::input::IInput& input, std::uint32_t keysym, bool down);

namespace impl {

struct Key {
  std::uint8_t vk = 0;
  bool extended = false;
};

class Mapping {
 public:
  Mapping();
  void DoKeyEvent(plat::input::IInput& input, std::uint32_t keysym, bool down) const;
  // Null when the keysym is not in the table.
  const Key* Find(std::uint32_t keysym) const;
  std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::uint32_t, Key> keys_;
};

// The one table, built on the first call.
const Mapping& Instance();

// One key event with the key's scan code; what the injection returned
// (0 when it was refused or failed).
unsigned SendKey(plat::input::IInput& input, std::uint8_t vk, std::uint32_t flags);

}  // namespace impl
}  // namespace norv::screen_sharing_keymap
