#pragma once
// IInputHandler: where viewers' remote input goes (the screen-sharing
// session). Called from inside the reflector's locked entries.

#include <cstdint>

class IInputHandler {
 public:
  virtual ~IInputHandler() = default;
  // x and y are framebuffer pixels, already clamped to the framebuffer.
  virtual void PtrEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) = 0;
  // key is an X11 keysym; padding is passed through from the viewer.
  virtual void KeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key) = 0;
  // A viewer whose input was passed on has gone: whatever it held down
  // must not stay down on the sharer's desktop.
  virtual void InputSourceClosed() {}
};
