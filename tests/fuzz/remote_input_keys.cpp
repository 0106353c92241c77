// Viewers' key events reaching the sharing host, injected into a model
// keyboard whose layout (which key and shift level types each Latin-1
// character) the input chooses too. Whatever comes, Control, Alt and a
// switch key (F1-F12, Backspace) are never down together, and a typed
// character leaves the modifiers as it found them.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/Input.h"
#include "vnc_server/RemoteInput.h"

namespace {

using namespace plat::input;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Held keys are kept in an array indexed by virtual key code, changed by SendKey alone and read
// back through IsKeyDown. The code under test and the checks thus see the same state.
class ModelKeyboard : public IInput {
 public:
  std::array<bool, 256> down{};
  // Indexed by character: the low byte is the virtual key, the high byte the shift state that
  // types it (1 Shift, 2 Control, 4 Alt). 0x0141 means key 0x41 with Shift.
  std::array<std::uint16_t, 256> scans{};

  unsigned SendMouse(const MouseInput&) override { return 1; }
  unsigned SendKey(const KeyInput& key) override {
    if (RefusesKey(*this, key)) return 0;
    down[key.vk] = (key.flags & KEYEVENTF_KEYUP) == 0;
    // Checked after each accepted event, not once per KeyEvent call, so a forbidden combination
    // held only midway through a sequence is caught too.
    Check(!(IsKeyDown(VK_CONTROL) && IsKeyDown(VK_MENU) && AnySwitchKeyDown()));
    return 1;
  }
  std::uint16_t VkKeyScan(char c) override { return scans[static_cast<unsigned char>(c)]; }
  std::uint16_t MapVirtualKey(std::uint8_t vk) override { return vk; }
  // The generic codes also answer for their left and right keys, because an event may set either
  // form: with only 0xA3 down, VK_CONTROL reads as down.
  bool IsKeyDown(std::uint8_t vk) override {
    switch (vk) {
      case VK_SHIFT: return down[VK_SHIFT] || down[VK_LSHIFT] || down[VK_RSHIFT];
      case VK_CONTROL: return down[VK_CONTROL] || down[0xA2] || down[0xA3];
      case VK_MENU: return down[VK_MENU] || down[0xA4] || down[0xA5];
      default: return down[vk];
    }
  }
  bool ButtonsSwapped() override { return false; }
  bool GetCursorPos(plat::Point& out) override {
    out = plat::Point{};
    return true;
  }
  void RequestCursorPos() override {}
  bool TakeRequestedCursorPos(plat::Point& out) override { return GetCursorPos(out); }
  bool IsToggled(std::uint8_t) override { return false; }
  void HoldKeyboardState(bool) override {}
  bool Alive() override { return true; }

  bool AnySwitchKeyDown() {
    if (down[VK_BACK]) return true;
    for (int vk = VK_F1; vk <= VK_F12; ++vk)
      if (down[vk]) return true;
    return false;
  }
};

bool IsLatin1(std::uint32_t keysym) { return (keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF); }

bool IsModifier(std::uint8_t vk) { return (vk >= VK_SHIFT && vk <= VK_MENU) || (vk >= VK_LSHIFT && vk <= 0xA5); }

std::uint32_t Keysym(FuzzedDataProvider& in) {
  // Mostly the keys the mapping knows: Latin-1, modifiers, F keys, Backspace.
  static const std::uint32_t kKeys[] = {0xFF08, 0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE9, 0xFFEA, 0xFFBE,
                                        0xFFC9, 0xFF91, 0xFF94, 0xFFFF, 0xFF0D, 0xFF1B};
  // A uniform 32-bit value would almost never hit a mapped keysym, so two of the three choices
  // draw from the table or from a single byte.
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: return kKeys[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kKeys / sizeof *kKeys - 1)];
    case 1: return in.ConsumeIntegral<std::uint8_t>();
    default: return in.ConsumeIntegral<std::uint32_t>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto owned = std::make_unique<ModelKeyboard>();
  // Ownership moves out through openInput below, which can hand the keyboard over only once; this
  // plain pointer keeps the model readable afterwards.
  ModelKeyboard* keyboard = owned.get();
  // A few characters typed through the input's choice of key and levels.
  for (int i = in.ConsumeIntegralInRange<int>(0, 8); i > 0; --i)
    keyboard->scans[in.ConsumeIntegral<std::uint8_t>()] = in.ConsumeIntegral<std::uint16_t>() & 0x7FF;
  RemoteInput::Options options;
  options.openInput = [&owned]() -> std::unique_ptr<IInput> { return std::move(owned); };
  // Time stands still, so a run depends on the input bytes alone and a failure can be replayed.
  options.clock = [] { return std::chrono::steady_clock::time_point{}; };
  options.exclusionPeriod = [] { return 0; };
  RemoteInput input(std::move(options));
  bool blocked = false;
  RemoteInputSession session;
  session.enabled = true;
  session.blocked = &blocked;
  while (in.remaining_bytes() > 0) {
    const bool down = in.ConsumeBool();
    const std::uint32_t keysym = Keysym(in);
    // Left and right Shift are recorded apart from the generic state, which would look unchanged
    // if one side were released and the other pressed.
    const bool shift = keyboard->IsKeyDown(VK_SHIFT);
    const bool leftShift = keyboard->IsKeyDown(VK_LSHIFT);
    const bool rightShift = keyboard->IsKeyDown(VK_RSHIFT);
    const bool control = keyboard->IsKeyDown(VK_CONTROL);
    const bool alt = keyboard->IsKeyDown(VK_MENU);
    input.KeyEvent(session, down ? 1 : 0, 0, keysym);
    if (!IsLatin1(keysym)) continue;
    const std::uint16_t scan = keyboard->scans[keysym & 0xFF];
    // A character whose key is itself a modifier changes the modifier state by being typed: scan
    // 0x0110 has low byte 0x10, VK_SHIFT, so the comparison below does not apply.
    if (scan == kNoKey || IsModifier(static_cast<std::uint8_t>(scan & 0xFF))) continue;
    Check(keyboard->IsKeyDown(VK_SHIFT) == shift && keyboard->IsKeyDown(VK_LSHIFT) == leftShift &&
          keyboard->IsKeyDown(VK_RSHIFT) == rightShift && keyboard->IsKeyDown(VK_CONTROL) == control &&
          keyboard->IsKeyDown(VK_MENU) == alt);
  }
  return 0;
}
