/*
 * Drives the Tight encoder with viewers that each keep their own compression streams and reader,
 * and checks both the exact bytes of small rectangles and the pictures decoded over long sessions.
 * A test draws into the frame, encodes a rectangle and feeds the output to the reader, which
 * records every rectangle with its control byte. The upper half of that byte tells the kind: 8 is
 * a fill, 9 a JPEG, 5 a bitmap, 6 a palette and 0 true colour; the lower half holds the stream
 * reset bits. Lossless output must match exactly, JPEG output within a noise bound.
 */
#include "reflector/EncodeTight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "reflector/EncodeCache.h"
#include "reflector/EncodedStreamReader.h"
#include "reflector/EncoderFixture.h"
#include "support/LogCapture.h"

namespace {

using testsupport::BoundViewer;
using testsupport::EncodedStreamReader;
using testsupport::EncoderFrame;
using testsupport::ReadRect;

// One viewer of the encoder: its format binding, settings, streams and
// its own reader.
struct TightClient {
  // The viewer format goes to both the binding and the reader, so the bytes are decoded in the
  // format they were encoded for.
  TightClient(EncoderFrame& frame, const PIXEL_FORMAT& format, int level, int quality, int id = 4)
      : bound(frame, format, id), compressLevel(level), jpegQuality(quality), reader(format, frame.width(), frame.height()) {}

  TightViewer Viewer() { return TightViewer{bound.output, formatId, compressLevel, jpegQuality, lastRectOk, streams}; }

  BoundViewer bound;
  int formatId = 1;
  int compressLevel;
  int jpegQuality;
  bool lastRectOk = true;
  // Compression history runs on from one rectangle to the next, so whatever is compressed with
  // these streams has to reach the reader below, in the same order.
  TightStreams streams;
  EncodedStreamReader reader;
};

class EncodeTightTest : public testing::Test {
 protected:
  // Encodes r for the client and has its reader read the bytes.
  std::vector<uint8_t> Send(EncodeTight& tight, TightClient& client, const FB_RECT& r) {
    // Uses EXPECT because ASSERT needs a function that returns nothing; after a failure the bytes
    // still go back to the caller.
    std::vector<uint8_t> out;
    EXPECT_TRUE(tight.EncodeRect(client.Viewer(), r, out));
    EXPECT_TRUE(client.reader.Read(out)) << client.reader.error();
    return out;
  }

  testsupport::LogCapture log;
  EncoderFrame frame{200, 200};
  std::mt19937 random{11};
};

TEST_F(EncodeTightTest, OneColourRectangleIsOneFill) {
  frame.Fill(frame.Whole(), 0x00AABBCC);
  EncodeTight tight(frame.Source(), 9, false, false);
  TightClient client(frame, FrameBufferPixelFormat(), 6, -1);
  const std::vector<uint8_t> out = Send(tight, client, FB_RECT{0, 0, 100, 100});
  // The 12-byte header with encoding 7, control 0x80 for a fill, then red, green and blue: three
  // bytes, not the four of a framebuffer pixel.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0, 0, 100, 0, 100, 0, 0, 0, 7, 0x80, 0xAA, 0xBB, 0xCC}));
}

TEST_F(EncodeTightTest, LargeSolidAreaIsCutOutOfNoise) {
  frame.Noise(frame.Whole(), random);
  frame.Fill(FB_RECT{50, 50, 64, 64}, 0x00112233);
  EncodeTight tight(frame.Source(), 9, false, false);
  TightClient client(frame, FrameBufferPixelFormat(), 6, -1);
  Send(tight, client, frame.Whole());
  std::vector<std::vector<int>> rects;
  // The shift drops the reset bits, so that only the kind is compared.
  for (const ReadRect& r : client.reader.rects()) rects.push_back({r.rect.x, r.rect.y, r.rect.w, r.rect.h, r.control >> 4});
  // The noise around the fill is sent as a strip above, a piece to the left, one to the right and
  // a strip below. The fill ends at column and row 114, which leaves 200 - 114 = 86 on the right
  // and at the bottom.
  EXPECT_EQ(rects, (std::vector<std::vector<int>>{{0, 0, 200, 50, 0},
                                                  {0, 50, 50, 64, 0},
                                                  {50, 50, 64, 64, 8},
                                                  {114, 50, 86, 64, 0},
                                                  {0, 114, 200, 86, 0}}));
  EXPECT_EQ(client.reader.picture(), client.bound.Expected(frame.Whole()));
}

TEST_F(EncodeTightTest, TwoColourChunkIsACompressedBitmap) {
  frame.Fill(frame.Whole(), 0x00FFFFFF);
  for (int i = 0; i < 16; ++i) frame.at(i, i) = 0x00000080;
  EncodeTight tight(frame.Source(), 9, false, false);
  TightClient client(frame, FrameBufferPixelFormat(), 6, -1);
  const std::vector<uint8_t> out = Send(tight, client, FB_RECT{0, 0, 16, 16});
  // Guards the iterators below, which reach up to byte 21.
  ASSERT_GT(out.size(), 21u);
  // Control 0x50 is stream 1 with an explicit filter, 0x01 the palette filter, and the next 0x01
  // the number of colours less one. White, the background, comes before the diagonal's colour.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 21),
            (std::vector<uint8_t>{0x50, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80}));
  ASSERT_EQ(client.reader.rects().size(), 1u);
  std::vector<uint8_t> bitmap;
  // One bit per pixel, two bytes per row, leftmost pixel in the highest bit: row 0 is 80 00 and
  // row 9 is 00 40.
  for (int y = 0; y < 16; ++y) {
    bitmap.push_back(y < 8 ? uint8_t(0x80 >> y) : 0);
    bitmap.push_back(y < 8 ? 0 : uint8_t(0x80 >> (y - 8)));
  }
  EXPECT_EQ(client.reader.rects()[0].data, bitmap);
  EXPECT_TRUE(client.streams.Active(1));
}

TEST_F(EncodeTightTest, ElevenDataBytesGoUncompressed) {
  frame.Fill(frame.Whole(), 0x00000000);
  frame.at(3, 4) = 0x00FFFFFF;
  EncodeTight tight(frame.Source(), 9, false, false);
  TightClient client(frame, FrameBufferPixelFormat(), 6, -1);
  // Eight columns make one byte per row, so 11 rows stay just under the 12 bytes from which Tight
  // compresses.
  const std::vector<uint8_t> out = Send(tight, client, FB_RECT{0, 0, 8, 11});
  // Header, control, filter, count, two pixels, then the 11 bitmap rows.
  ASSERT_EQ(out.size(), 12u + 3 + 6 + 11);
  // Row 4 of the bitmap, where column 3 is 0x80 >> 3.
  EXPECT_EQ(out[12 + 9 + 4], 0x10);
  // Uncompressed data bypasses the stream, which therefore has no history yet.
  EXPECT_FALSE(client.streams.Active(1));
  EXPECT_EQ(client.reader.picture(), client.bound.Expected(frame.Whole()));
}

TEST_F(EncodeTightTest, ImagesFromTheCacheCarryCompactLengths) {
  EncodeTight tight(frame.Source(), 9, true, false);
  TightClient client(frame, FrameBufferPixelFormat(), 6, 5);
  client.lastRectOk = false;  // no fill cut out of the empty frame
  struct Row {
    size_t length;
    std::vector<uint8_t> compact;
  };
  // Seven bits per byte, lowest first, with 0x80 marking that more follow. 200 is 72 + 1 * 128,
  // hence C8 01; 20000 is 32 + 28 * 128 + 1 * 16384, hence A0 9C 01.
  for (const Row& row : {Row{100, {0x64}}, Row{200, {0xC8, 0x01}}, Row{20000, {0xA0, 0x9C, 0x01}}}) {
    const std::vector<uint8_t> image(row.length, 0x5A);
    const FB_RECT r{0, 0, 64, 64};
    // Each pass stores an image for the same rectangle and quality, and the length that comes out
    // shows that the newest one is sent.
    tight.AddJpeg(r, 5, image.data(), image.size(), true);
    // The output is not given to the reader, since the image is filler and no JPEG that could be
    // decoded.
    std::vector<uint8_t> out;
    ASSERT_TRUE(tight.EncodeRect(client.Viewer(), r, out));
    ASSERT_EQ(out.size(), 12 + 1 + row.compact.size() + row.length);
    EXPECT_EQ(out[12], 0x90);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 13, out.begin() + 13 + row.compact.size()), row.compact);
  }
}

struct SessionCase {
  testsupport::NamedFormat format;
  int level;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.format.name << " level " << c.level; }

class TightSession : public testing::TestWithParam<SessionCase> {};

// Many updates of changing content on one viewer's streams, at the case's
// level and then at every other level in turn: the reader's inflaters stay
// in step and the picture is exact. Without a quality level no JPEG is
// ever sent.
TEST_P(TightSession, ViewerReadsEveryLosslessKindExactly) {
  const SessionCase& c = GetParam();
  testsupport::LogCapture log;
  EncoderFrame frame(320, 240);
  std::mt19937 random(c.level + 100);
  EncodeTight tight(frame.Source(), 9, false, false);
  TightClient client(frame, c.format.format, c.level, -1);
  // One counter for each value of the upper half of the control byte.
  std::vector<int> kinds(16);
  for (int update = 0; update < 14; ++update) {
    frame.Desktop(random, update);
    if (update % 3 == 1) frame.Noise(FB_RECT{uint16_t(update * 7), 30, 90, 40}, random);
    // Fills 64 x 48 pixels with two colours, exactly the last rectangle below, so that each update
    // offers a bitmap.
    for (int y = 150; y < 198; ++y)
      for (int x = 20; x < 84; ++x) frame.at(x, y) = (x + y + update) % 5 ? 0x00C0C0C0 : 0x00000000;
    // Updates 4 to 13 step through ten consecutive values modulo 10, so every level occurs once.
    // From level 3 the order is 7, 8, 9, 0 and so on up to 6.
    client.compressLevel = update < 4 ? c.level : (c.level + update) % 10;
    // Updates 3, 7 and 11 go to a viewer that does not accept LastRect, which changes how fills
    // may be cut out.
    client.lastRectOk = update % 4 != 3;
    const FB_RECT rects[] = {frame.Whole(), {uint16_t(update * 5), uint16_t(update * 3), 150, 120}, {300, 220, 20, 20}, {20, 150, 64, 48}};
    for (const FB_RECT& r : rects) {
      std::vector<uint8_t> out;
      ASSERT_TRUE(tight.EncodeRect(client.Viewer(), r, out));
      ASSERT_TRUE(client.reader.Read(out)) << client.reader.error() << " in update " << update;
      ASSERT_EQ(client.reader.Pixels(r), client.bound.Expected(r)) << "update " << update;
    }
  }
  // The reader has gathered the rectangles of all updates, so the kinds are counted over the whole
  // session.
  for (const ReadRect& r : client.reader.rects()) {
    ASSERT_EQ(r.rect.enc, 7);
    ++kinds[r.control >> 4];
  }
  EXPECT_EQ(kinds[9], 0) << "JPEG without a quality level";
  EXPECT_GT(kinds[8], 0) << "fills";
  EXPECT_GT(kinds[5], 0) << "bitmaps";
  EXPECT_GT(kinds[0], 0) << "true colour";
  // Palettes are not demanded of 8-bit viewers, whose pixels are already as small as a palette
  // index.
  if (c.format.format.bpp != 8) {
    EXPECT_GT(kinds[6], 0) << "palettes";
  }
  EXPECT_EQ(log.Count("Jpeg encode failed"), 0);
  // A raw fallback would still decode to the right picture, so only the log would reveal it.
  EXPECT_EQ(log.Count("sending it raw"), 0);
}

std::vector<SessionCase> SessionCases() {
  std::vector<SessionCase> cases;
  for (const auto& f : testsupport::ViewerFormats())
    for (int level = 0; level <= 9; ++level) cases.push_back({f, level});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FormatsAndLevels, TightSession, testing::ValuesIn(SessionCases()),
                         [](const testing::TestParamInfo<SessionCase>& info) {
                           return std::string(info.param.format.name) + "Level" + std::to_string(info.param.level);
                         });

class TightJpeg : public testing::TestWithParam<int> {};

// Every chunk as JPEG at quality q: the decoded picture stays within a
// bound that rises with q; depth-24 viewers at 32 bpp. The rectangle sits
// inside a wider frame, away from its edges, with a height that is no
// multiple of JPEG's blocks: rows are read at the frame's stride.
TEST_P(TightJpeg, JpegOnlyImagesDecodeWithinTheQualityBound) {
  const int q = GetParam();
  testsupport::LogCapture log;
  EncoderFrame frame(300, 220);
  frame.Photo(frame.Whole(), q);
  // 187 is 23 * 8 + 3, so the last row of blocks is incomplete.
  const FB_RECT rect{13, 7, 256, 187};
  EncodeTight tight(frame.Source(), 9, false, true);
  TightClient client(frame, FrameBufferPixelFormat(), 6, q);
  std::vector<uint8_t> out;
  ASSERT_TRUE(tight.EncodeRect(client.Viewer(), rect, out));
  ASSERT_TRUE(client.reader.Read(out)) << client.reader.error();
  for (const ReadRect& r : client.reader.rects()) EXPECT_EQ(r.control, 0x90);
  // The table is indexed by quality, 0 to 9, the same range the suite is instantiated with.
  const double bound = testsupport::kJpegPsnrBound[q];
  const double psnr = testsupport::Psnr(client.reader.Pixels(rect), client.bound.Expected(rect));
  EXPECT_GE(psnr, bound);
  EXPECT_EQ(tight.GetEncodedPixels(), 256u * 187);
}

INSTANTIATE_TEST_SUITE_P(Qualities, TightJpeg, testing::Range(0, 10),
                         [](const testing::TestParamInfo<int>& info) { return "Quality" + std::to_string(info.param); });

TEST_F(EncodeTightTest, SmoothAreasGoJpegOnlyWithAQualityLevel) {
  frame.Photo(frame.Whole(), 3);
  // JPEG is not forced here, so the encoder has to pick it from the content.
  EncodeTight tight(frame.Source(), 9, false, false);
  TightClient withQuality(frame, FrameBufferPixelFormat(), 6, 8);
  Send(tight, withQuality, frame.Whole());
  ASSERT_FALSE(withQuality.reader.rects().empty());
  EXPECT_EQ(withQuality.reader.rects()[0].control, 0x90);

  // Has the same quality level, but an 8-bit viewer gets no JPEG and its picture must therefore be
  // exact.
  TightClient eightBit(frame, testsupport::Bgr233(), 6, 8);
  Send(tight, eightBit, frame.Whole());
  for (const ReadRect& r : eightBit.reader.rects()) EXPECT_NE(r.control >> 4, 9);
  EXPECT_EQ(eightBit.reader.picture(), eightBit.bound.Expected(frame.Whole()));
}

TEST_F(EncodeTightTest, JpegDestinationGrowsForALargeImage) {
  frame.Noise(frame.Whole(), random);
  EncodeTight tight(frame.Source(), 9, false, true);
  TightClient client(frame, FrameBufferPixelFormat(), 6, 9);
  Send(tight, client, frame.Whole());
  // The log line comes from the callback that libjpeg runs when its output buffer is full, so it
  // proves that the image outgrew the buffer.
  EXPECT_GT(log.Count("EncodeTight::Impl::JpegEmptyOutputBuffer() called"), 0);
  ASSERT_FALSE(client.reader.rects().empty());
  EXPECT_GT(client.reader.rects()[0].data.size(), 16384u);
}

// A JPEG failure (here: an image beyond its limit) sends the rectangle raw;
// the viewer's streams restart with the reset bits on the next Tight
// rectangle, and its reader stays in step.
TEST_F(EncodeTightTest, FailedRectangleGoesRawAndStreamsRestart) {
  EncodeTight tight(frame.Source(), 9, false, true);
  TightClient client(frame, FrameBufferPixelFormat(), 6, -1);
  frame.Desktop(random, 1);
  Send(tight, client, frame.Whole());
  // The streams must be in use first, or a restart would have nothing to show.
  ASSERT_TRUE(client.streams.Active(0));

  frame.Noise(frame.Whole(), random);
  // A limit this small makes the next JPEG fail, whatever the picture holds.
  tight.SetJpegLimit(1);
  client.jpegQuality = 9;
  // Forgets the rectangles of the first update, so the count below covers only the failed one.
  client.reader.ClearRects();
  Send(tight, client, frame.Whole());
  EXPECT_EQ(log.Count("Jpeg encode failed: "), 1);
  EXPECT_EQ(log.Count("Slot 4 Session ID 9"), 1);
  ASSERT_EQ(client.reader.rects().size(), 1u);
  EXPECT_EQ(client.reader.rects()[0].rect.enc, 0);
  // One bit for each of the four streams, held back because a raw rectangle has no control byte to
  // carry them.
  EXPECT_EQ(client.streams.PendingResetBits(), 0x0F);

  // Turns JPEG off again, as the limit is still in force and would make this rectangle fail too.
  client.jpegQuality = -1;
  frame.Desktop(random, 3);
  client.reader.ClearRects();
  Send(tight, client, frame.Whole());
  ASSERT_FALSE(client.reader.rects().empty());
  EXPECT_EQ(client.reader.rects()[0].control & 0x0F, 0x0F);
  EXPECT_EQ(client.reader.picture(), client.bound.Expected(frame.Whole()));
}

TEST_F(EncodeTightTest, StatisticsAreLoggedPerSubEncodingAndLevel) {
  {
    EncodeTight tight(frame.Source(), 9, false, false);
    TightClient client(frame, FrameBufferPixelFormat(), 3, -1);
    frame.Noise(frame.Whole(), random);
    // Stripes three pixels wide in two colours below the noise, so the frame yields both true
    // colour and monochrome but no fill.
    for (int y = 60; y < 200; ++y)
      for (int x = 0; x < 200; ++x) frame.at(x, y) = (x / 3) % 2 ? 0xFFFFFF : 0;
    Send(tight, client, frame.Whole());
    EXPECT_EQ(tight.GetEncodedPixels(), 200u * 200);
    // Drops what was logged while encoding; the counts below then see only the lines written on
    // destruction.
    log.Clear();
  }
  EXPECT_EQ(log.Count("TRUE COLOUR(3): pixels("), 1);
  EXPECT_EQ(log.Count("MONOCHROME(3): pixels("), 1);
  // A kind that was not used gets no line.
  EXPECT_EQ(log.Count("SOLID_RECTANGLES"), 0);
  // The space after the name sets the summary line of the kind apart from the one for level 3,
  // which has a bracket there.
  EXPECT_EQ(log.Count(std::string("TRUE COLOUR ")), 1);
}

}  // namespace
