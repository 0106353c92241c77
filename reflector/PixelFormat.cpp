/*
 * Converts pixel formats between wire bytes and memory, and judges and compares them. Both
 * conversions copy the whole structure first and then redo the three maxima, the only fields wider
 * than a byte.
 */
#include "reflector/PixelFormat.h"

#include <cstring>

namespace {

uint16_t ReadBigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void WriteBigEndian16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

}  // namespace

void PixelFormatFromWire(PIXEL_FORMAT& dst, const uint8_t* src) {
  std::memcpy(&dst, src, sizeof dst);
  // Replaces the wire-order value the copy left behind: bytes 00 FF become 255 on any host.
  dst.redMax = ReadBigEndian16(src + 4);
  dst.greenMax = ReadBigEndian16(src + 6);
  dst.blueMax = ReadBigEndian16(src + 8);
}

void PixelFormatToWire(uint8_t* dst, const PIXEL_FORMAT& src) {
  std::memcpy(dst, &src, sizeof src);
  WriteBigEndian16(dst + 4, src.redMax);
  WriteBigEndian16(dst + 6, src.greenMax);
  WriteBigEndian16(dst + 8, src.blueMax);
}

bool PixelFormatIsServable(const PIXEL_FORMAT& format) {
  const int bpp = format.bpp;
  if (bpp != 8 && bpp != 16 && bpp != 32) return false;
  // With 16 bpp a shift of 15 passes and 16 is refused.
  return format.depth <= bpp && format.redShift < bpp && format.greenShift < bpp && format.blueShift < bpp;
}

bool PixelFormatSameAs(const PIXEL_FORMAT& a, const PIXEL_FORMAT& b) {
  // Flag bytes 1 and 255 count as equal, since any non-zero value means true.
  return a.bpp == b.bpp && a.depth == b.depth && (a.bigEndian != 0) == (b.bigEndian != 0) &&
         (a.trueColour != 0) == (b.trueColour != 0) && a.redMax == b.redMax && a.greenMax == b.greenMax &&
         a.blueMax == b.blueMax && a.redShift == b.redShift && a.greenShift == b.greenShift &&
         a.blueShift == b.blueShift;
}
