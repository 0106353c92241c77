/*
 * Encodes frames as Hextile and checks the result in two ways: against tile bytes written out by
 * hand, and by decoding it and comparing the pixels with the frame translated to the viewer's
 * format. The hand-written cases pin down inherited backgrounds, subrectangles and the point where
 * a tile turns raw; the decoded ones sweep small layouts and the viewer formats. The last fixture
 * allocates the tile cache and follows its hit and miss counters. Once the cache is in use, a
 * changed frame has to be invalidated before it is encoded again.
 */
#include "reflector/EncodeHextile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "reflector/EncodedStreamReader.h"
#include "reflector/EncoderFixture.h"
#include "support/LogCapture.h"

namespace {

using testsupport::BoundViewer;
using testsupport::EncodedStreamReader;
using testsupport::EncoderFrame;

// The encoder hands its block over to the caller, and it is released with free, not delete.
struct BlockDeleter {
  void operator()(OUT_BLOCK* b) const { std::free(b); }
};
using Block = std::unique_ptr<OUT_BLOCK, BlockDeleter>;

// Copies exactly size bytes, header included; the block must not be null.
std::vector<uint8_t> Message(const Block& b) {
  return std::vector<uint8_t>(OutBlockBytes(b.get()), OutBlockBytes(b.get()) + b->size);
}

// The tile bytes after the rectangle header.
std::vector<uint8_t> Tiles(const Block& b) {
  // Held in a variable so that both iterators below come from the same vector. The header takes 12
  // bytes: four 16-bit coordinates and a 32-bit encoding.
  const std::vector<uint8_t> m = Message(b);
  return std::vector<uint8_t>(m.begin() + 12, m.end());
}

// Lowest byte first, as the framebuffer format puts pixels on the wire: 0x123456 becomes 56 34 12
// 00.
std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class EncodeHextileTest : public testing::Test {
 protected:
  // The result is null when the encoder refuses. The flag bgr233 has to match the viewer's format,
  // since it opens the way to the tile cache.
  Block Encode(const BoundViewer& viewer, const FB_RECT& r, bool bgr233 = false) {
    return Block(hextile.EncodeHextileRect(viewer.output, bgr233, r));
  }

  testsupport::LogCapture log;
  EncoderFrame frame{100, 75};
  // Has no tile cache until a test calls AllocTileCache.
  EncodeHextile hextile{9};
};

TEST_F(EncodeHextileTest, SolidTileWithTheInheritedBackgroundIsOneZeroByte) {
  frame.Fill(frame.Whole(), 0x123456);
  BoundViewer viewer(frame, FrameBufferPixelFormat());
  const Block block = Encode(viewer, FB_RECT{0, 0, 32, 16});
  ASSERT_TRUE(block);
  // The first tile has mask 2, background specified, and the pixel; the second has mask 0 and
  // takes over everything.
  std::vector<uint8_t> expected{0x02};
  for (uint8_t b : Le32(0x123456)) expected.push_back(b);
  expected.push_back(0x00);
  EXPECT_EQ(Tiles(block), expected);
  EXPECT_EQ(Message(block)[11], 5);  // the encoding in the header
}

TEST_F(EncodeHextileTest, SingleForegroundPixelIsOneSubrectangle) {
  frame.Fill(frame.Whole(), 0x000000);
  // Lies in the second tile, at 3,5 within it, which gives the position byte 0x35 below.
  frame.at(16 + 3, 5) = 0xFFFFFF;
  BoundViewer viewer(frame, FrameBufferPixelFormat());

  // Alone: background and foreground specified.
  const Block alone = Encode(viewer, FB_RECT{16, 0, 16, 16});
  // 14 is 2 + 4 + 8: background, foreground and subrectangles present.
  std::vector<uint8_t> expected{14};
  for (uint8_t b : Le32(0)) expected.push_back(b);
  for (uint8_t b : Le32(0xFFFFFF)) expected.push_back(b);
  // One subrectangle at 3,5; the size byte holds width and height less one, so 0x00 is a single
  // pixel.
  expected.insert(expected.end(), {1, 0x35, 0x00});
  EXPECT_EQ(Tiles(alone), expected);

  // After a solid tile of the same background: inherited.
  const Block after = Encode(viewer, FB_RECT{0, 0, 32, 16});
  const std::vector<uint8_t> tiles = Tiles(after);
  // Skips the solid first tile, one mask byte and four pixel bytes.
  std::vector<uint8_t> second(tiles.begin() + 5, tiles.end());
  // 12 is 4 + 8: the background bit is gone because the tile before already set the same colour.
  std::vector<uint8_t> inherited{12};
  for (uint8_t b : Le32(0xFFFFFF)) inherited.push_back(b);
  inherited.insert(inherited.end(), {1, 0x35, 0x00});
  EXPECT_EQ(second, inherited);
}

TEST_F(EncodeHextileTest, TileNoSmallerThanRawIsRawAndTheNextTileStatesItsBackground) {
  std::mt19937 random(1);
  frame.Noise(FB_RECT{0, 0, 16, 16}, random);
  frame.Fill(FB_RECT{16, 0, 16, 16}, 0x0000FF);
  BoundViewer viewer(frame, FrameBufferPixelFormat());
  const Block block = Encode(viewer, FB_RECT{0, 0, 32, 16});
  const std::vector<uint8_t> tiles = Tiles(block);
  // The raw tile takes 1 + 1024 bytes. The solid one takes 5 because a raw tile leaves no
  // background to inherit.
  ASSERT_EQ(tiles.size(), 1u + 16 * 16 * 4 + 5);
  // Offset 257 * 4 - 3 is 1025, the first byte after the raw tile.
  EXPECT_EQ(tiles[0], 1);
  EXPECT_EQ(std::vector<uint8_t>(tiles.begin() + 257 * 4 - 3, tiles.end()),
            (std::vector<uint8_t>{2, 0xFF, 0, 0, 0}));
}

// A tile of many colours is sent as subrectangles while they stay smaller
// than the raw tile, and raw from the first subrectangle that would reach
// its size. Here every foreground pixel is a subrectangle of its own (no
// neighbour to its left or above has its colour) on the background 0.
struct RawBoundaryRow {
  const char* name;
  PIXEL_FORMAT format;
  uint32_t colours[2];  // framebuffer colours, translated to 1 and 2
  int pixels;           // foreground pixels in scan order
  bool raw;
};
// Lets GoogleTest name the row in a failure instead of dumping its bytes.
void PrintTo(const RawBoundaryRow& row, std::ostream* out) { *out << row.name; }

class HextileRawBoundary : public EncodeHextileTest, public testing::WithParamInterface<RawBoundaryRow> {};

TEST_P(HextileRawBoundary, SubrectanglesOnlyWhileSmallerThanRaw) {
  const RawBoundaryRow& row = GetParam();
  frame.Fill(frame.Whole(), 0);
  // Colours alternate like a chessboard by the parity of x + y, so no two neighbours can merge
  // into one subrectangle.
  for (int i = 0; i < row.pixels; ++i) frame.at(i % 16, i / 16) = row.colours[(i % 16 + i / 16) % 2];
  BoundViewer viewer(frame, row.format);
  const Block block = Encode(viewer, FB_RECT{0, 0, 16, 16});
  ASSERT_TRUE(block);
  const std::vector<uint8_t> tiles = Tiles(block);
  const size_t pixelBytes = row.format.bpp / 8;
  if (row.raw) {
    EXPECT_EQ(tiles[0], 1);
    EXPECT_EQ(tiles.size(), 1 + 256 * pixelBytes);
  } else {
    // Background specified, subrectangles present and each with its own colour. No foreground is
    // stated, since the two colours differ.
    EXPECT_EQ(tiles[0], 2 | 8 | 16);
    // Mask, background and count, then a pixel and two bytes of geometry for each subrectangle.
    ASSERT_EQ(tiles.size(), 1 + pixelBytes + 1 + row.pixels * (pixelBytes + 2));
    EXPECT_EQ(tiles[1 + pixelBytes], row.pixels);
  }
}

// At 32 bpp a raw tile takes 1025 bytes: 169 subrectangles need 6 + 169 * 6 = 1020 and fit, 170
// need 1026. At 8 bpp raw takes 257: 84 need 3 + 84 * 3 = 255 and fit, 85 need 258.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HextileRawBoundary,
    testing::Values(RawBoundaryRow{"Bpp32Fits", FrameBufferPixelFormat(), {1, 2}, 169, false},
                    RawBoundaryRow{"Bpp32Raw", FrameBufferPixelFormat(), {1, 2}, 170, true},
                    RawBoundaryRow{"Bpp32AllPixels", FrameBufferPixelFormat(), {1, 2}, 255, true},
                    RawBoundaryRow{"Bgr233Fits", testsupport::Bgr233(), {0x200000, 0x400000}, 84, false},
                    RawBoundaryRow{"Bgr233Raw", testsupport::Bgr233(), {0x200000, 0x400000}, 85, true}),
    [](const testing::TestParamInfo<RawBoundaryRow>& info) { return info.param.name; });

TEST_F(EncodeHextileTest, RefusesAViewerItCannotServe) {
  BoundViewer viewer(frame, testsupport::MakeFormat(24, 24, false, 255, 255, 255, 16, 8, 0));
  EXPECT_FALSE(Encode(viewer, FB_RECT{0, 0, 16, 16}));
  BoundViewer good(frame, FrameBufferPixelFormat());
  // 90 + 16 passes the width of 100 and 70 + 16 the height of 75; the rectangle is refused, not
  // clipped.
  EXPECT_FALSE(Encode(good, FB_RECT{90, 70, 16, 16}));  // outside the frame
}

// Every layout of two and three colours in the tiles where Hextile's
// headers weigh most against the raw tile, alone and after a tile whose
// background it inherits, encoded by a fresh encoder so that its buffer ends
// exactly at the worst case (a write past it is caught under ASan).
class HextileSmallTiles : public testing::TestWithParam<testsupport::NamedFormat> {};

TEST_P(HextileSmallTiles, EveryLayoutFitsTheRawSizeAndReadsBack) {
  const PIXEL_FORMAT& format = GetParam().format;
  const size_t pixelBytes = format.bpp / 8;
  const uint32_t palette[3] = {0x000000, 0xFFFFFF, 0xFF0000};
  EncoderFrame frame(32, 16);
  BoundViewer viewer(frame, format);
  for (int colours = 2; colours <= 3; ++colours) {
    // Keeps the sweep finite: at most 2^12 = 4096 layouts of two colours and 3^8 = 6561 of three
    // for one tile shape.
    const int maxArea = colours == 2 ? 12 : 8;
    for (int h = 1; h <= maxArea; ++h) {
      for (int w = 1; w * h <= maxArea; ++w) {
        const int area = w * h;
        int layouts = 1;
        for (int i = 0; i < area; ++i) layouts *= colours;
        for (int layout = 0; layout < layouts; ++layout) {
          frame.Fill(frame.Whole(), palette[0]);
          // Reads the layout number as digits in base colours, lowest digit first. Layout 5 with
          // two colours is 1, 0, 1, so pixels 0 and 2 become white.
          for (int i = 0, rest = layout; i < area; ++i, rest /= colours)
            frame.at(16 + i % w, i / w) = palette[rest % colours];
          // The small tile starts at column 16, so the second rectangle puts a solid tile of
          // palette[0] before it for the background to be inherited from.
          const FB_RECT rects[] = {{16, 0, uint16_t(w), uint16_t(h)}, {0, 0, uint16_t(16 + w), uint16_t(h)}};
          for (const FB_RECT& r : rects) {
            EncodeHextile hextile(9);
            const Block block(hextile.EncodeHextileRect(viewer.output, false, r));
            ASSERT_TRUE(block);
            const size_t tiles = r.w > 16 ? 2 : 1;
            // The 12-byte header, the raw pixels and one mask byte per tile: the most that sending
            // each tile raw would take.
            ASSERT_LE(block->size, 12 + size_t{r.w} * r.h * pixelBytes + tiles)
                << w << "x" << h << " layout " << layout;
            EncodedStreamReader reader(format, frame.width(), frame.height());
            ASSERT_TRUE(reader.Read(Message(block))) << reader.error();
            ASSERT_EQ(reader.Pixels(r), viewer.Expected(r)) << w << "x" << h << " layout " << layout;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PixelSizes, HextileSmallTiles,
                         testing::Values(testsupport::NamedFormat{"Bpp8", testsupport::Bgr233()},
                                         testsupport::NamedFormat{"Bpp16", testsupport::ViewerFormats()[3].format},
                                         testsupport::NamedFormat{"Bpp32", FrameBufferPixelFormat()}),
                         [](const testing::TestParamInfo<testsupport::NamedFormat>& info) {
                           return info.param.name;
                         });

struct FormatCase {
  testsupport::NamedFormat format;
  bool desktop;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.format.name << (c.desktop ? " desktop" : " noise"); }

class HextileRoundTrip : public testing::TestWithParam<FormatCase> {};

// Rectangles that cross tile edges, reach the frame's right and bottom
// edges with partial tiles, and overlap one another.
TEST_P(HextileRoundTrip, ViewerReadsTheTranslatedFrameExactly) {
  const FormatCase& c = GetParam();
  // No multiple of 16 either way: 203 = 12 * 16 + 11 and 117 = 7 * 16 + 5, so the last column and
  // row hold partial tiles.
  EncoderFrame frame(203, 117);
  std::mt19937 random(7);
  EncodeHextile hextile(9);
  ASSERT_TRUE(hextile.AllocTileCache(frame.width(), frame.height()));
  BoundViewer viewer(frame, c.format.format);
  // Derived from the format itself, so the flag and the pixels the viewer expects cannot disagree.
  const bool bgr233 = PixelFormatSameAs(c.format.format, testsupport::Bgr233());
  EncodedStreamReader reader(c.format.format, frame.width(), frame.height());
  const FB_RECT rects[] = {frame.Whole(), {0, 0, 64, 48}, {17, 3, 150, 90}, {192, 96, 11, 21}, {32, 16, 171, 101}};
  for (int update = 0; update < 6; ++update) {
    if (c.desktop) {
      frame.Desktop(random, update);
    } else {
      frame.Noise(frame.Whole(), random);
    }
    // Needed after every redraw, or a BGR233 viewer would get cached tiles of the previous
    // picture.
    hextile.InvalidateTiles(frame.Whole());
    for (const FB_RECT& r : rects) {
      const Block block(hextile.EncodeHextileRect(viewer.output, bgr233, r));
      ASSERT_TRUE(block);
      ASSERT_TRUE(reader.Read(Message(block))) << reader.error();
      ASSERT_EQ(reader.Pixels(r), viewer.Expected(r)) << "update " << update;
    }
  }
  if (bgr233) {
    // Hits arise within one update, because aligned rectangles cover tiles that the whole frame
    // has already stored.
    EXPECT_GT(hextile.TileCacheCounters().cacheHits, 0u);
  }
}

std::vector<FormatCase> HextileCases() {
  std::vector<FormatCase> cases;
  for (const auto& f : testsupport::ViewerFormats()) {
    cases.push_back({f, true});
    cases.push_back({f, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, HextileRoundTrip, testing::ValuesIn(HextileCases()),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                           return std::string(info.param.format.name) + (info.param.desktop ? "Desktop" : "Noise");
                         });

class HextileTileCache : public EncodeHextileTest {
 protected:
  // Runs before each test body, so the counters start from a cache that has seen no tile.
  void SetUp() override {
    std::mt19937 random(3);
    frame.Desktop(random, 1);
    ASSERT_TRUE(hextile.AllocTileCache(frame.width(), frame.height()));
  }

  // Encodes r for the BGR233 viewer and checks what the viewer reads.
  void EncodeAndRead(const FB_RECT& r) {
    // Passes the flag as true, which the plain Encode leaves off by default.
    const Block block = Encode(viewer, r, true);
    ASSERT_TRUE(block);
    ASSERT_TRUE(reader.Read(Message(block))) << reader.error();
    ASSERT_EQ(reader.Pixels(r), viewer.Expected(r));
  }

  BoundViewer viewer{frame, testsupport::Bgr233()};
  EncodedStreamReader reader{testsupport::Bgr233(), frame.width(), frame.height()};
};

TEST_F(HextileTileCache, GeometryFollowsTheAllocationWithoutPartialTiles) {
  // 100 x 75 holds 6 x 4 whole tiles, so 24 entries of 266 bytes make 6384. The 4 columns and 11
  // rows left over get none.
  EXPECT_EQ(hextile.TileCacheBytes(), size_t{6} * 4 * (6 + 260));
  hextile.FreeTileCache();
  EXPECT_EQ(hextile.TileCacheBytes(), 0u);
}

TEST_F(HextileTileCache, OnlyAlignedWholeTilesOfBgr233ViewersAreCached) {
  // Starts at column 8, off the 16-pixel grid, so neither counter moves although its tiles are
  // whole.
  EncodeAndRead(FB_RECT{8, 0, 32, 32});
  EXPECT_EQ(hextile.TileCacheCounters().cacheHits + hextile.TileCacheCounters().cacheMisses, 0u);

  // Covers whole tiles at columns 32 and 48 and one only 8 wide at 64, hence two misses and not
  // three.
  EncodeAndRead(FB_RECT{32, 48, 40, 16});
  EXPECT_EQ(hextile.TileCacheCounters().cacheMisses, 2u);
  EncodeAndRead(FB_RECT{32, 48, 40, 16});
  EXPECT_EQ(hextile.TileCacheCounters().cacheHits, 2u);
  EXPECT_EQ(hextile.TileCacheCounters().cacheMisses, 2u);

  // Another 8-bit format never touches the cache.
  BoundViewer other(frame, testsupport::MakeFormat(8, 8, false, 7, 7, 3, 5, 2, 0));
  Block block(hextile.EncodeHextileRect(other.output, false, FB_RECT{32, 48, 32, 16}));
  ASSERT_TRUE(block);
  EXPECT_EQ(hextile.TileCacheCounters().cacheHits, 2u);
}

TEST_F(HextileTileCache, AChangedTileIsEncodedAgainAfterInvalidation) {
  std::vector<FB_RECT> told;
  // The callback refers to a local vector, so no invalidation may follow once this test has
  // returned.
  hextile.SetRectCacheInvalidator([&](const FB_RECT& r) { told.push_back(r); });
  const FB_RECT r{0, 0, 64, 32};
  EncodeAndRead(r);
  EncodeAndRead(r);
  // 64 x 32 is eight tiles: all missed the first time, all found the second.
  EXPECT_EQ(hextile.TileCacheCounters().cacheHits, 8u);

  frame.Fill(FB_RECT{20, 5, 3, 3}, 0xFF0000);
  hextile.InvalidateTiles(FB_RECT{20, 5, 3, 3});
  ASSERT_EQ(told.size(), 1u);
  // The callback gets the changed area as given, not rounded out to the tile that starts at column
  // 16.
  EXPECT_EQ(told[0].x, 20);
  EncodeAndRead(r);
  // The change lies within one tile, so the third pass adds one miss to 8 and seven hits to 8.
  EXPECT_EQ(hextile.TileCacheCounters().cacheMisses, 9u);
  EXPECT_EQ(hextile.TileCacheCounters().cacheHits, 15u);
}

TEST_F(HextileTileCache, InheritedBackgroundsServeAnyNeighbourOrder) {
  // Solid tiles of one colour: stored whole, sent with the background
  // inherited or stated as the tile before requires.
  frame.Fill(FB_RECT{0, 0, 64, 64}, 0x808080);
  // One green tile among grey ones forces the background to be stated on entering it and again on
  // leaving it.
  frame.Fill(FB_RECT{16, 16, 16, 16}, 0x00FF00);
  hextile.InvalidateTiles(frame.Whole());
  EncodeAndRead(FB_RECT{16, 0, 16, 32});
  EncodeAndRead(FB_RECT{0, 0, 64, 64});
  EncodeAndRead(FB_RECT{0, 16, 48, 16});
  // The second rectangle finds the two tiles stored by the first, and the third finds all three of
  // its own: five hits.
  EXPECT_GT(hextile.TileCacheCounters().cacheHits, 4u);
}

}  // namespace
