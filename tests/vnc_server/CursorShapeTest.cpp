/*
 * Checks how a cursor's raw mask and colour bits become the shape for viewers: four bytes per
 * pixel, followed by a one-bit mask whose rows are rounded up to whole bytes. The tests build
 * bitmaps in memory, describe them with a CursorBits, and read the result back through small pixel
 * and mask readers. Inputs that must be refused go through a parameterised suite, which also
 * checks that the output is left alone. The last tests start one step earlier, from an ARGB
 * picture, and run both conversions in order.
 */
#include "vnc_server/CursorShape.h"

#include <ostream>
#include <gtest/gtest.h>

#include <vector>

namespace {

// bits points into the two vectors, so they must outlive it and keep their size once it is filled.
// Moving the struct is fine, since a moved vector hands over its buffer; the bits of a copy would
// still point into the source.
struct Bitmaps {
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> colour;
  CursorBits bits;
};

// A monochrome cursor whose rows are padded to stride bytes, with the
// given AND and XOR bits for pixel (x, y).
Bitmaps Monochrome(int width, int height, std::size_t stride, bool (*andBit)(int, int), bool (*xorBit)(int, int)) {
  Bitmaps b;
  b.mask.assign(stride * height, 0);
  b.colour.assign(stride * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1 of its row.
      if (andBit(x, y)) b.mask[y * stride + x / 8] |= 0x80 >> (x % 8);
      if (xorBit(x, y)) b.colour[y * stride + x / 8] |= 0x80 >> (x % 8);
    }
  }
  b.bits = CursorBits{b.mask.data(), b.mask.size(), stride, b.colour.data(), b.colour.size(), stride, 1, width, height};
  return b;
}

// Mask rows in the shape do not keep the source's stride: a width of 12 takes (12 + 7) / 8 = 2
// bytes. Nothing is bounds-checked, so the tests assert the shape's size first.
bool MaskBit(const std::vector<std::uint8_t>& shape, int width, int height, int x, int y) {
  const std::size_t maskRow = (width + 7) / 8;
  const std::uint8_t* mask = shape.data() + std::size_t(width) * height * 4;
  return (mask[y * maskRow + x / 8] >> (7 - x % 8)) & 1;
}

// Put together lowest byte first, whatever the host's byte order: bytes 30 20 10 FF read as
// 0xFF102030.
std::uint32_t PixelAt(const std::vector<std::uint8_t>& shape, int width, int x, int y) {
  const std::uint8_t* p = shape.data() + (std::size_t(y) * width + x) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Columns 0-3 of each row: AND/XOR = 0/0 black, 0/1 white, 1/0
// transparent, 1/1 inverting.
bool AndOfColumn(int x, int) { return (x % 4) >= 2; }
bool XorOfColumn(int x, int) { return (x % 4) == 1 || (x % 4) == 3; }

TEST(BuildCursorShapeTest, AMonochromeCursorBecomesBlackAndWhitePixelsWithAMask) {
  Bitmaps b = Monochrome(32, 32, 4, AndOfColumn, XorOfColumn);
  std::vector<std::uint8_t> shape;
  ASSERT_TRUE(BuildCursorShape(b.bits, shape));
  // 32 * 32 * 4 = 4096 bytes of pixels plus 32 mask rows of 4 bytes.
  ASSERT_EQ(shape.size(), 4224u);
  EXPECT_EQ(CursorShapeLength(32, 32), 4224u);
  for (int y : {0, 17, 31}) {
    EXPECT_EQ(PixelAt(shape, 32, 0, y), 0u);
    EXPECT_EQ(PixelAt(shape, 32, 1, y), 0xFFFFFFFFu);
    EXPECT_EQ(PixelAt(shape, 32, 2, y), 0u);
    EXPECT_EQ(PixelAt(shape, 32, 3, y), 0u) << "inverting pixels are black";
    EXPECT_TRUE(MaskBit(shape, 32, 32, 0, y));
    EXPECT_TRUE(MaskBit(shape, 32, 32, 1, y));
    EXPECT_FALSE(MaskBit(shape, 32, 32, 2, y)) << "transparent";
    EXPECT_TRUE(MaskBit(shape, 32, 32, 3, y));
  }
}

TEST(BuildCursorShapeTest, PaddedRowsOfAnOddWidthAreReadRowByRow) {
  // 12 pixels wide: rows of 2 bytes, padded to 4 as bitmaps of the system
  // are; a white diagonal.
  Bitmaps b = Monochrome(12, 5, 4, [](int, int) { return false; }, [](int x, int y) { return x == y; });
  std::vector<std::uint8_t> shape;
  ASSERT_TRUE(BuildCursorShape(b.bits, shape));
  ASSERT_EQ(shape.size(), CursorShapeLength(12, 5));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 12; ++x) {
      EXPECT_EQ(PixelAt(shape, 12, x, y), x == y ? 0xFFFFFFFFu : 0u) << x << "," << y;
      EXPECT_TRUE(MaskBit(shape, 12, 5, x, y));
    }
  }
}

TEST(BuildCursorShapeTest, AColourCursorWithAnEmptyAndMaskIsVisibleEverywhere) {
  std::vector<std::uint8_t> mask(4 * 32, 0);
  std::vector<std::uint8_t> colour(32 * 32 * 4);
  // The pattern runs through all 256 byte values before it repeats, so bytes taken from a
  // neighbouring position or row would not match.
  for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<std::uint8_t>(i * 7);
  CursorBits bits{mask.data(), mask.size(), 4, colour.data(), colour.size(), 128, 32, 32, 32};
  std::vector<std::uint8_t> shape;
  ASSERT_TRUE(BuildCursorShape(bits, shape));
  ASSERT_EQ(shape.size(), 4096u + 128u);
  EXPECT_TRUE(std::equal(colour.begin(), colour.end(), shape.begin()));
  // Alpha varies in this pattern (21 in the first pixel), yet each mask bit is set: here the AND
  // mask decides, not alpha.
  EXPECT_EQ(std::vector<std::uint8_t>(shape.begin() + 4096, shape.end()), std::vector<std::uint8_t>(128, 0xFF));
}

// Each row spoils one property of an otherwise valid 32x32 cursor. The sizes are what the
// CursorBits claims, not what is allocated.
struct Refusal {
  const char* name;
  int bitsPerPixel;
  std::size_t maskSize;
  std::size_t colourSize;
  int width;
};

// Case names in test output, not byte dumps.
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class RefusedCursorTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedCursorTest, LeavesTheShapeAsItWas) {
  const Refusal& r = GetParam();
  std::vector<std::uint8_t> mask(4 * 32, 0);
  std::vector<std::uint8_t> colour(32 * 32 * 4, 0);
  CursorBits bits{mask.data(), r.maskSize, 4, colour.data(), r.colourSize, r.bitsPerPixel == 1 ? 4u : 128u,
                  r.bitsPerPixel, r.width, 32};
  // Starting with content shows that a refusal neither clears nor partly fills the output.
  std::vector<std::uint8_t> shape{1, 2, 3};
  EXPECT_FALSE(BuildCursorShape(bits, shape));
  EXPECT_EQ(shape, (std::vector<std::uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Cursors, RefusedCursorTest,
    ::testing::Values(Refusal{"TwentyFourBitsPerPixel", 24, 128, 4096, 32},
                      Refusal{"EightBitsPerPixel", 8, 128, 4096, 32},
                      Refusal{"ShortColourBits", 32, 128, 4095, 32},
                      Refusal{"ShortAndMask", 32, 127, 4096, 32},
                      Refusal{"ShortXorMask", 1, 128, 127, 32},
                      Refusal{"NoWidth", 32, 128, 4096, 0}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(CursorBitsOfImageTest, AlphaDecidesTheMaskAndThePixelsKeepTheirColour) {
  plat::CursorImage image;
  image.width = 3;
  image.height = 2;
  image.pixels = {0xFF102030, 0x00000000, 0x80402010, 0x01000000, 0xFFFFFFFF, 0};
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> colour;
  CursorBits bits;
  // The vectors are the storage that bits refers to, so they have to live until BuildCursorShape
  // has run.
  CursorBitsOfImage(image, mask, colour, bits);
  std::vector<std::uint8_t> shape;
  ASSERT_TRUE(BuildCursorShape(bits, shape));
  ASSERT_EQ(shape.size(), CursorShapeLength(3, 2));
  EXPECT_EQ(PixelAt(shape, 3, 0, 0), 0xFF102030u);
  EXPECT_EQ(PixelAt(shape, 3, 2, 0), 0x80402010u);
  // Half opaque shows; all but transparent (a shadow's edge) does not.
  const bool visible[2][3] = {{true, false, true}, {false, true, false}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(MaskBit(shape, 3, 2, x, y), visible[y][x]) << x << "," << y;
}

TEST(CursorBitsOfImageTest, APictureShorterThanItsSizeGivesNoBits) {
  plat::CursorImage image;
  image.width = 4;
  image.height = 4;
  // One pixel short of 4 * 4 = 16.
  image.pixels.assign(15, 0xFFFFFFFF);
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> colour;
  CursorBits bits;
  CursorBitsOfImage(image, mask, colour, bits);
  // A depth of 0 marks the failure, and BuildCursorShape refuses it, so the two calls can be
  // chained without a check between them.
  EXPECT_EQ(bits.bitsPerPixel, 0);
  std::vector<std::uint8_t> shape;
  EXPECT_FALSE(BuildCursorShape(bits, shape));
}

}  // namespace
