/*
 * Pins down how pixel formats are written to and read from their 16 wire bytes, when two count as
 * equal, and which ones the reflector agrees to serve. The cases start from the reflector's own
 * 32-bit format and change single fields, so a failure points at the field concerned.
 */
#include "reflector/PixelFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// The reflector's own format as it goes on the wire in ServerInit.
const std::array<uint8_t, 16> kOwnFormatWire = {0x20, 0x18, 0x00, 0x01, 0x00, 0xFF, 0x00, 0xFF,
                                                0x00, 0xFF, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00};

// Byte order and blue shift are left at their defaults, which must be zero for the result to match
// kOwnFormatWire.
PIXEL_FORMAT OwnFormat() {
  PIXEL_FORMAT f;
  f.bpp = 32;
  f.depth = 24;
  f.trueColour = 1;
  f.redMax = f.greenMax = f.blueMax = 255;
  f.redShift = 16;
  f.greenShift = 8;
  return f;
}

TEST(PixelFormat, ConvertsToAndFromWireWithBigEndianMaxima) {
  std::array<uint8_t, 16> wire{};
  PixelFormatToWire(wire.data(), OwnFormat());
  EXPECT_EQ(wire, kOwnFormatWire);

  // The maxima are big-endian whatever the pixel byte order: 00 1F must read as 31, where swapped
  // bytes would give 7936.
  const std::array<uint8_t, 16> rgb565 = {16, 16, 1, 1, 0x00, 0x1F, 0x00, 0x3F, 0x00, 0x1F, 11, 5, 0, 0, 0, 0};
  PIXEL_FORMAT f;
  PixelFormatFromWire(f, rgb565.data());
  EXPECT_EQ(f.bpp, 16);
  EXPECT_EQ(f.bigEndian, 1);
  EXPECT_EQ(f.redMax, 31);
  EXPECT_EQ(f.greenMax, 63);
  EXPECT_EQ(f.blueMax, 31);
  EXPECT_EQ(f.redShift, 11);
  EXPECT_EQ(f.greenShift, 5);
  std::array<uint8_t, 16> back{};
  PixelFormatToWire(back.data(), f);
  EXPECT_EQ(back, rgb565);
}

// The changes to b build up from step to step, so each expectation depends on the ones before.
// Flags 7 and 1 are equal, as are 2 and 1, but 2 and 0 are not.
TEST(PixelFormat, SameAsComparesFlagsAsBooleansAndIgnoresPadding) {
  PIXEL_FORMAT a = OwnFormat();
  PIXEL_FORMAT b = a;
  b.trueColour = 7;
  b.padding[1] = 9;
  EXPECT_TRUE(PixelFormatSameAs(a, b));
  b.bigEndian = 2;
  EXPECT_FALSE(PixelFormatSameAs(a, b));
  a.bigEndian = 1;
  EXPECT_TRUE(PixelFormatSameAs(a, b));
  b.blueShift = 1;
  EXPECT_FALSE(PixelFormatSameAs(a, b));
}

struct ServableRow {
  const char* name;
  uint8_t bpp, depth, redShift, greenShift, blueShift;
  bool servable;
};

class PixelFormatServable : public testing::TestWithParam<ServableRow> {};

TEST_P(PixelFormatServable, JudgesSizeDepthAndShifts) {
  const ServableRow& row = GetParam();
  PIXEL_FORMAT f = OwnFormat();
  f.bpp = row.bpp;
  f.depth = row.depth;
  f.redShift = row.redShift;
  f.greenShift = row.greenShift;
  f.blueShift = row.blueShift;
  EXPECT_EQ(PixelFormatIsServable(f), row.servable);
}

// The maxima stay 255 in each row, so the verdict rests on the listed fields. A shift equal to the
// pixel size is already too large: 8 at 8 bpp is refused, 6 is accepted. The names become part of
// the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Rows, PixelFormatServable,
                         testing::Values(ServableRow{"Own32", 32, 24, 16, 8, 0, true},
                                         ServableRow{"Rgb565", 16, 16, 11, 5, 0, true},
                                         ServableRow{"Bgr233", 8, 8, 0, 3, 6, true},
                                         ServableRow{"Bpp24", 24, 24, 16, 8, 0, false},
                                         ServableRow{"Bpp0", 0, 0, 0, 0, 0, false},
                                         ServableRow{"DepthAboveBpp", 16, 24, 11, 5, 0, false},
                                         ServableRow{"ShiftAtBpp", 8, 8, 0, 3, 8, false},
                                         ServableRow{"Shift32", 32, 24, 32, 8, 0, false}),
                         [](const testing::TestParamInfo<ServableRow>& info) { return info.param.name; });

}  // namespace
