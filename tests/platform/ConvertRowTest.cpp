#include "platform/ScreenGrabber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Every width around the copy's four-pixel and sixteen-pixel steps, from
// unaligned addresses: each pixel keeps its colour and loses its fourth byte,
// and nothing past the row is written.
TEST(ConvertRowTest, NativeRowsKeepTheirColoursAndClearTheFourthByte) {
  for (int width : {0, 1, 3, 4, 15, 16, 17, 31, 32, 33, 1921}) {
    SCOPED_TRACE(width);
    std::vector<std::uint8_t> in(std::size_t(width) * 4 + 1);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::vector<std::uint8_t> out(std::size_t(width) * 4 + 8, 0xEE);
    plat::ConvertRow(plat::PixelLayout{}, in.data() + 1, out.data() + 1, width);
    EXPECT_EQ(out[0], 0xEE);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* expected = in.data() + 1 + std::size_t(x) * 4;
      const std::uint8_t* got = out.data() + 1 + std::size_t(x) * 4;
      ASSERT_EQ(got[0], expected[0]) << "pixel " << x;
      ASSERT_EQ(got[1], expected[1]) << "pixel " << x;
      ASSERT_EQ(got[2], expected[2]) << "pixel " << x;
      ASSERT_EQ(got[3], 0) << "pixel " << x;
    }
    for (std::size_t i = std::size_t(width) * 4 + 1; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
  }
}

// Screens of other pixel formats: channels in another order, other widths
// and bytes per pixel, either byte order. Each channel's full value gives
// 255, and red, green and blue land where their masks say.
TEST(ConvertRowTest, OtherLayoutsGiveFullChannelsInTheirPlaces) {
  const struct {
    const char* name;
    plat::PixelLayout layout;
    std::vector<std::uint8_t> red;  // one red pixel as the server keeps it
  } rows[] = {
      {"BGR 32-bit", {32, false, 0xFF, 0xFF00, 0xFF0000}, {0xFF, 0, 0, 0}},
      {"RGB 30-bit", {32, false, 0x3FF00000, 0xFFC00, 0x3FF}, {0, 0, 0xF0, 0x3F}},
      {"RGB 565", {16, false, 0xF800, 0x7E0, 0x1F}, {0x00, 0xF8}},
      {"RGB 565 big-endian", {16, true, 0xF800, 0x7E0, 0x1F}, {0xF8, 0x00}},
      {"BGR 565", {16, false, 0x1F, 0x7E0, 0xF800}, {0x1F, 0x00}},
      {"RGB 24-bit packed", {24, false, 0xFF0000, 0xFF00, 0xFF}, {0, 0, 0xFF}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> out(4, 0xEE);
    plat::ConvertRow(row.layout, row.red.data(), out.data(), 1);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0xFF, 0}));
  }
}

}  // namespace
