#pragma once
// One rectangle to send to a viewer, in framebuffer pixels.

#include <cstdint>

struct FB_RECT {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  // Encoding number written into the rectangle header: 0 raw, 1 CopyRect,
  // 5 Hextile, 7 Tight, or a pseudo-encoding.
  int32_t enc = 0;
  // Source position of a CopyRect rectangle; unused otherwise.
  int16_t src_x = 0;
  int16_t src_y = 0;
};
