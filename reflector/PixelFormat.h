#pragma once
// The RFB pixel format as the reflector keeps it: the 16 wire bytes in wire
// layout, except that the three maxima are held in host order. Wire bytes
// enter and leave only through the two conversions below.

#include <cstdint>

struct PIXEL_FORMAT {
  uint8_t bpp = 0;         // 8, 16 or 32 for a usable format
  uint8_t depth = 0;
  uint8_t bigEndian = 0;   // non-zero: big-endian
  uint8_t trueColour = 0;
  uint16_t redMax = 0;     // host order in memory, big-endian on the wire
  uint16_t greenMax = 0;
  uint16_t blueMax = 0;
  uint8_t redShift = 0;
  uint8_t greenShift = 0;
  uint8_t blueShift = 0;
  uint8_t padding[3] = {0, 0, 0};
};
static_assert(sizeof(PIXEL_FORMAT) == 16, "PIXEL_FORMAT is the 16 wire bytes");

// Reads 16 wire bytes (a SetPixelFormat body) into dst.
void PixelFormatFromWire(PIXEL_FORMAT& dst, const uint8_t* src);
// Writes the 16 wire bytes of src (ServerInit, SetPixelFormat toward a host).
void PixelFormatToWire(uint8_t* dst, const PIXEL_FORMAT& src);

// Whether a viewer's format can be served without reading or writing outside
// a block: bpp 8, 16 or 32, depth not above bpp, every shift below bpp.
// Maxima and the true-colour flag are not judged (odd values give odd
// colours, never bad memory).
bool PixelFormatIsServable(const PIXEL_FORMAT& format);

// Equal for the purpose of translation: every field, with bigEndian and
// trueColour compared as booleans; padding ignored.
bool PixelFormatSameAs(const PIXEL_FORMAT& a, const PIXEL_FORMAT& b);
