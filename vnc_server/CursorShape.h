#pragma once
// The cursor shape the viewers get (the data of the RFB Cursor
// pseudo-encoding at 32 bits per pixel): width x height pixels of 4 bytes,
// rows top first, then height rows of (width + 7) / 8 mask bytes, most
// significant bit first, a set bit marking a visible pixel. Built from a
// cursor's bitmaps; no state, any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CursorSource.h"

// A cursor's bitmaps as the system delivers them, each with its length and
// its bytes per row.
struct CursorBits {
  // The AND mask, 1 bit per pixel: 1 keeps the screen's pixel.
  const std::uint8_t* mask = nullptr;
  std::size_t maskSize = 0;
  std::size_t maskStride = 0;
  // 1 bit per pixel: the XOR mask; 32: pixels of 4 bytes (blue, green, red,
  // a fourth byte).
  const std::uint8_t* colour = nullptr;
  std::size_t colourSize = 0;
  std::size_t colourStride = 0;
  int bitsPerPixel = 0;
  int width = 0;
  int height = 0;
};

// The shape's length for a cursor of that size (0 for an empty size).
std::size_t CursorShapeLength(int width, int height);

// shape = the shape of the bits; false, shape untouched, for bits per pixel
// other than 1 and 32, an empty or oversized cursor, or bitmaps shorter
// than their sizes say.
//   1 bit: white where the AND bit is 0 and the XOR bit 1, else black (the
//   inverting combination too); masked out where AND is 1 and XOR 0.
//   32 bits: the pixels as they are; the mask is the AND mask inverted.
bool BuildCursorShape(const CursorBits& bits, std::vector<std::uint8_t>& shape);

// The bitmaps of an X cursor picture: its ARGB pixels at 32 bits, visible
// where they are at least half opaque (alpha 0x80). The vectors hold the
// bytes that bits points into.
void CursorBitsOfImage(const plat::CursorImage& image, std::vector<std::uint8_t>& mask,
                       std::vector<std::uint8_t>& colour, CursorBits& bits);
