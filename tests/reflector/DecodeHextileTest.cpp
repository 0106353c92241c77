// Hextile rectangles from a host, scripted: the tile walk, colours kept
// from tile to tile, subrectangles, a subrectangle outside its tile, and a
// round trip through this project's own Hextile encoder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "reflector/EncodeHextile.h"
#include "tests/reflector/EncoderFixture.h"
#include "tests/reflector/HostFixture.h"

using namespace reflector_test;

namespace {

std::uint32_t Colour(int x, int y) { return std::uint32_t(x * 7 + 3) << 16 | std::uint32_t(y * 11 + 5) << 8 | 0x42u; }

class DecodeHextileFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    host = Active(64, 48);
  }
  void SendHextile(int x, int y, int w, int h, const HostBytes& tiles) {
    HostBytes b = UpdateHeader(1);
    AppendBytes(b, RectHeader(x, y, w, h, 5));
    AppendBytes(b, tiles);
    Send(host, b);
  }
  // The connection is in step when a Bell after the rectangle is read as a
  // message.
  void ExpectInStep() {
    Send(host, HostBytes{2});
    EXPECT_FALSE(Closing(host));
    EXPECT_TRUE(log.Contains("Received Bell message from host for 0")) << log.Dump();
  }

  Host host;
};

TEST_F(DecodeHextileFixture, A40x20RectangleIsWalkedInTilesOf16) {
  // Raw tiles of exactly the sizes 16, 16, 8 wide in rows 16 and 4 high:
  // any other walk reads the pixels out of step.
  HostBytes tiles;
  for (int ty : {0, 16})
    for (int tx : {0, 16, 32}) {
      const int tw = tx == 32 ? 8 : 16;
      const int th = ty == 16 ? 4 : 16;
      tiles.push_back(1);
      for (int y = ty; y < ty + th; ++y)
        for (int x = tx; x < tx + tw; ++x) AppendPixel(tiles, Colour(x, y));
    }
  SendHextile(0, 0, 40, 20, tiles);
  ExpectInStep();
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(Pixel(x, y), Colour(x, y)) << x << "," << y;
  EXPECT_EQ(Pixel(40, 0), 0u);
  EXPECT_EQ(Pixel(0, 20), 0u);
}

TEST_F(DecodeHextileFixture, ColoursCarryOverFromTileToTileAndRectangle) {
  HostBytes tiles;
  // Tile 1: background, foreground and two plain subrectangles.
  tiles.push_back(2 | 4 | 8);
  AppendPixel(tiles, 0x101010);
  AppendPixel(tiles, 0xF0F0F0);
  AppendBytes(tiles, HostBytes{2, 0x12, 0x00, 0x31, 0x31});  // 1x1 at (1,2); 4x2 at (3,1)
  // Tile 2: subencoding 0, the previous background and nothing more.
  tiles.push_back(0);
  SendHextile(0, 0, 32, 16, tiles);
  ExpectInStep();
  EXPECT_EQ(Pixel(0, 0), 0x101010u);
  EXPECT_EQ(Pixel(1, 2), 0xF0F0F0u);
  EXPECT_EQ(Pixel(3, 1), 0xF0F0F0u);
  EXPECT_EQ(Pixel(6, 2), 0xF0F0F0u);
  EXPECT_EQ(Pixel(7, 2), 0x101010u);
  EXPECT_EQ(Pixel(16, 0), 0x101010u);
  EXPECT_EQ(Pixel(31, 15), 0x101010u);
  // The next rectangle: coloured subrectangles, then the foreground they
  // left is used by a plain one in the following tile.
  tiles.clear();
  tiles.push_back(8 | 16);
  tiles.push_back(1);
  AppendPixel(tiles, 0x00AA00);
  AppendBytes(tiles, HostBytes{0x00, 0x00});
  tiles.push_back(8);
  AppendBytes(tiles, HostBytes{1, 0x00, 0xF0});  // 16x1 at the top
  SendHextile(32, 16, 32, 16, tiles);
  EXPECT_EQ(Pixel(32, 16), 0x00AA00u);
  EXPECT_EQ(Pixel(33, 16), 0x101010u);
  EXPECT_EQ(Pixel(48, 16), 0x00AA00u);
  EXPECT_EQ(Pixel(63, 16), 0x00AA00u);
  EXPECT_EQ(Pixel(63, 17), 0x101010u);
  Send(host, HostBytes{2});
  EXPECT_FALSE(Closing(host));
}

TEST_F(DecodeHextileFixture, ASubrectangleOutsideItsTileClosesTheSlot) {
  // The rectangle's last column of tiles is 8 wide; a 16-wide subrectangle
  // in it would write into the neighbouring pixels.
  HostBytes tiles;
  tiles.push_back(2);
  AppendPixel(tiles, 0x333333);
  tiles.push_back(2 | 4 | 8);
  AppendPixel(tiles, 0x333333);
  AppendPixel(tiles, 0xFFFFFF);
  AppendBytes(tiles, HostBytes{1, 0x00, 0xF0});
  SendHextile(0, 0, 24, 4, tiles);
  EXPECT_TRUE(Closing(host));
  EXPECT_TRUE(log.Contains("Hextile subrectangle 16x1 at 0,0 is outside its 8x4 tile for 0")) << log.Dump();
  EXPECT_EQ(Pixel(24, 0), 0u);
}

// This project's Hextile encoder, for a viewer in the framebuffer's own
// format, decodes to the encoder's picture exactly.
class DecodeHextileRoundTrip : public HostFixture {};

TEST_F(DecodeHextileRoundTrip, EncoderOutputDecodesToThePicture) {
  testsupport::EncoderFrame frame(200, 120);
  std::mt19937 random(5);
  frame.Desktop(random, 2);
  testsupport::BoundViewer viewer(frame, FrameBufferPixelFormat());
  EncodeHextile encoder(9);
  std::unique_ptr<OUT_BLOCK, void (*)(void*)> block(encoder.EncodeHextileRect(viewer.output, false, frame.Whole()),
                                                    std::free);
  ASSERT_TRUE(block);
  Host host = Active(200, 120);
  HostBytes update = UpdateHeader(1);
  const std::uint8_t* bytes = OutBlockBytes(block.get());
  update.insert(update.end(), bytes, bytes + block->size);
  Send(host, update);
  ASSERT_FALSE(Closing(host)) << log.Dump();
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(Pixel(x, y), frame.at(x, y)) << x << "," << y;
}

}  // namespace
