/*
 * Packs a cursor's bitmaps into the single pixels-then-mask buffer that viewers get. An ARGB
 * picture first goes through CursorBitsOfImage, which splits it into colour bytes and an AND mask
 * and points the bits at them; BuildCursorShape then checks those lengths and packs the rows
 * without their padding. The mask changes sense on the way: a set bit means transparent in the
 * input and visible in the output.
 */
#include "vnc_server/CursorShape.h"

#include <cstring>

namespace {

// Larger than any cursor a system draws; keeps every size within range.
constexpr int kMaxCursorSide = 1024;

// The least alpha of a cursor pixel the viewers are shown.
constexpr std::uint32_t kVisibleAlpha = 0x80;

// The leftmost pixel is the high bit: x = 10 reads byte 1, shifted right by 5.
bool Bit(const std::uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// rows of stride bytes, each holding at least rowBytes, within size.
bool Holds(std::size_t size, std::size_t stride, std::size_t rowBytes, int height) {
  if (stride < rowBytes) return false;
  // The last row need not be padded to the full stride: stride 4, 2 used bytes and 3 rows need 4 *
  // 2 + 2 = 10 bytes. The height must be at least 1, or the unsigned product would wrap.
  return size >= stride * std::size_t(height - 1) + rowBytes;
}

}  // namespace

std::size_t CursorShapeLength(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // A 10 x 2 cursor takes 2 * (2 + 40) = 84 bytes.
  return std::size_t(height) * (std::size_t(width + 7) / 8 + std::size_t(width) * 4);
}

bool BuildCursorShape(const CursorBits& bits, std::vector<std::uint8_t>& shape) {
  const int width = bits.width;
  const int height = bits.height;
  // Checked before any size is computed from the sides, which bounds the shape at 1024 * (128 +
  // 4096) bytes.
  if (width <= 0 || height <= 0 || width > kMaxCursorSide || height > kMaxCursorSide) return false;
  if (bits.bitsPerPixel != 1 && bits.bitsPerPixel != 32) return false;
  const std::size_t maskRow = std::size_t(width + 7) / 8;
  const std::size_t pixelRow = std::size_t(width) * 4;
  const std::size_t colourRow = bits.bitsPerPixel == 32 ? pixelRow : maskRow;
  if (bits.mask == nullptr || bits.colour == nullptr || !Holds(bits.maskSize, bits.maskStride, maskRow, height) ||
      !Holds(bits.colourSize, bits.colourStride, colourRow, height)) {
    return false;
  }
  // Zero means black and masked out, so the 1-bit loop writes only white pixels and visible bits.
  std::vector<std::uint8_t> out(CursorShapeLength(width, height), 0);
  std::uint8_t* pixels = out.data();
  std::uint8_t* mask = out.data() + pixelRow * std::size_t(height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* andRow = bits.mask + bits.maskStride * std::size_t(y);
    const std::uint8_t* colourIn = bits.colour + bits.colourStride * std::size_t(y);
    std::uint8_t* pixelOut = pixels + pixelRow * std::size_t(y);
    std::uint8_t* maskOut = mask + maskRow * std::size_t(y);
    if (bits.bitsPerPixel == 32) {
      std::memcpy(pixelOut, colourIn, pixelRow);
      // Whole bytes are inverted, padding included: at width 10 the low six bits of the second
      // byte are the inverse of the input's.
      for (std::size_t i = 0; i < maskRow; ++i) maskOut[i] = static_cast<std::uint8_t>(~andRow[i]);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const bool a = Bit(andRow, x);
      const bool c = Bit(colourIn, x);
      if (!a && c) std::memset(pixelOut + std::size_t(x) * 4, 0xFF, 4);
      if (a && !c) continue;
      maskOut[x / 8] = static_cast<std::uint8_t>(maskOut[x / 8] | (0x80 >> (x % 8)));
    }
  }
  shape.swap(out);
  return true;
}

void CursorBitsOfImage(const plat::CursorImage& image, std::vector<std::uint8_t>& mask,
                       std::vector<std::uint8_t>& colour, CursorBits& bits) {
  // Cleared first, so a picture with a bad size leaves bitsPerPixel at 0, which callers can test
  // for and BuildCursorShape rejects.
  bits = CursorBits{};
  mask.clear();
  colour.clear();
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != std::size_t(image.width) * std::size_t(image.height)) {
    return;
  }
  const std::size_t maskRow = std::size_t(image.width + 7) / 8;
  mask.assign(maskRow * std::size_t(image.height), 0);
  colour.resize(image.pixels.size() * 4);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t argb = image.pixels[std::size_t(y) * image.width + x];
      std::uint8_t* out = colour.data() + (std::size_t(y) * image.width + x) * 4;
      // Shifts fix the byte order whatever the host's: 0x80112233 is stored as 33 22 11 80.
      out[0] = static_cast<std::uint8_t>(argb);
      out[1] = static_cast<std::uint8_t>(argb >> 8);
      out[2] = static_cast<std::uint8_t>(argb >> 16);
      out[3] = static_cast<std::uint8_t>(argb >> 24);
      // A viewer's cursor is opaque or not there: pixels less than half
      // opaque (a theme's soft shadow) keep the screen's, drawn they would
      // be a dark blot around the pointer.
      if ((argb >> 24) < kVisibleAlpha)
        mask[std::size_t(y) * maskRow + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  // Taken once both vectors have their final size; resizing or destroying either one later would
  // leave bits dangling.
  bits.mask = mask.data();
  bits.maskSize = mask.size();
  bits.maskStride = maskRow;
  bits.colour = colour.data();
  bits.colourSize = colour.size();
  bits.colourStride = std::size_t(image.width) * 4;
  bits.bitsPerPixel = 32;
  bits.width = image.width;
  bits.height = image.height;
}
