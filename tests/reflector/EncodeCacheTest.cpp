/*
 * Encodes rectangles for two viewers through one Tight encoder with its cache on, and checks that
 * replayed recordings leave both viewers with the right picture. A test registers viewers, changes
 * the frame, invalidates what changed and then sends; the reader of the viewer decodes the bytes
 * and its pixels are compared with the frame. Whether a rectangle was replayed shows in the
 * captured log and in the counters of the cache. Further tests cover images kept as JPEG, the
 * memory limit, viewer counts and the figures logged on destruction.
 */
#include "reflector/EncodeCache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reflector/EncodeTight.h"
#include "reflector/EncodedStreamReader.h"
#include "reflector/EncoderFixture.h"
#include "support/LogCapture.h"

namespace {

using testsupport::BoundViewer;
using testsupport::EncodedStreamReader;
using testsupport::EncoderFrame;

// One viewer whose streams and reader live as long as it does, so the decoder's history keeps pace
// with the encoder's.
struct Client {
  Client(EncoderFrame& frame, int id, int quality = 5, int level = 6)
      : bound(frame, FrameBufferPixelFormat(), id),
        jpegQuality(quality),
        compressLevel(level),
        reader(FrameBufferPixelFormat(), frame.width(), frame.height()) {}
  // Built afresh on each call, so a test that changes jpegQuality must do so before the call that
  // should see it.
  TightViewer Viewer() { return TightViewer{bound.output, 1, compressLevel, jpegQuality, true, streams}; }

  BoundViewer bound;
  int jpegQuality;
  int compressLevel;
  TightStreams streams;
  EncodedStreamReader reader;
};

class EncodeCacheTest : public testing::Test {
 protected:
  // Encodes r for the client; its reader must show the frame there exactly
  // (lossless content only in these tests).
  void Send(Client& client, const FB_RECT& r) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    std::vector<uint8_t> out;
    ASSERT_TRUE(tight.EncodeRect(client.Viewer(), r, out));
    ASSERT_TRUE(client.reader.Read(out)) << client.reader.error();
    ASSERT_EQ(client.reader.Pixels(r), client.bound.Expected(r));
  }
  // Lossless content for every stream: text, and noise of fewer colours
  // than a palette may hold, so that JPEG is never chosen.
  void Change(const FB_RECT& r, int seed) {
    std::mt19937 random(seed);
    frame.Text(r, random);
    frame.PaletteNoise(FB_RECT{r.x, r.y, uint16_t(r.w / 4), uint16_t(r.h / 4)}, random, 40);
    // Comes after the drawing: without it a recording of the old pixels could be replayed for r.
    tight.Invalidate(&r);
  }
  EncodeTight::Cache& cache() { return *tight.GetCache(); }

  // Declared first and so destroyed last: it still captures what the encoder logs in its
  // destructor.
  testsupport::LogCapture log;
  EncoderFrame frame{256, 256};
  EncodeTight tight{frame.Source(), 9, true, false};
  Client a{frame, 2};
  Client b{frame, 3};
};

TEST_F(EncodeCacheTest, SecondViewerOfEqualSettingsIsServedFromTheRecording) {
  tight.AddViewer(a.Viewer());
  tight.AddViewer(b.Viewer());
  const FB_RECT r{0, 0, 128, 96};
  Change(frame.Whole(), 1);
  Send(a, r);
  Send(b, r);
  EXPECT_EQ(log.Count("Sending rectangle from cache 128x96 at 0,0 enc=7 for 3 (sessId = 9)"), 1);
  EXPECT_EQ(cache().CachedPixels(), 128u * 96);
  // Both sends count towards the total, 2 * 12288 pixels, but only the replay to B counts as
  // cached.
  EXPECT_EQ(cache().TotalPixels(), 2u * 128 * 96);

  // Changes, recordings and replays in either order keep both pictures right.
  for (int round = 0; round < 6; ++round) {
    // Moves from 0,0 to 100,50, so the later rectangles reach beyond the 128x96 of r while still
    // overlapping it.
    const FB_RECT changed{uint16_t(round * 20), uint16_t(round * 10), 100, 80};
    Change(changed, round + 2);
    // B goes first in even rounds and A in odd ones, so the viewer that records r alternates.
    Send(round % 2 ? a : b, r);
    Send(round % 2 ? b : a, r);
    Send(a, changed);
    Send(b, changed);
  }
  // One replay from before the loop and two in each of six rounds, the second send of r and of
  // changed: 1 + 6 * 2 = 13.
  EXPECT_GE(log.Count("Sending rectangle from cache"), 13);
}

TEST_F(EncodeCacheTest, ViewersWithoutAQualityLevelAreNeverCached) {
  a.jpegQuality = -1;
  b.jpegQuality = -1;
  tight.AddViewer(a.Viewer());
  tight.AddViewer(b.Viewer());
  // Both viewers were added, yet a quality of -1 leaves their count at zero.
  EXPECT_EQ(cache().ViewerCount(1, 6, -1), 0);
  Change(frame.Whole(), 1);
  Send(a, frame.Whole());
  Send(b, frame.Whole());
  EXPECT_EQ(log.Count("from cache"), 0);
  EXPECT_EQ(cache().RectCount(), 0u);
}

// B's streams have history of its own when A joins: replayed recordings
// start with every reset bit, and leaving cache mode resets B once more.
TEST_F(EncodeCacheTest, ViewerEnteringAndLeavingCacheModeKeepsDecoding) {
  tight.AddViewer(b.Viewer());
  Change(frame.Whole(), 1);
  Send(b, frame.Whole());
  // Proves that B has compression history before A joins; without it the resets would have nothing
  // to undo.
  ASSERT_TRUE(b.streams.Active(2));

  tight.AddViewer(a.Viewer());
  Change(FB_RECT{0, 0, 200, 200}, 2);
  Send(a, FB_RECT{0, 0, 200, 200});
  Send(b, FB_RECT{0, 0, 200, 200});
  EXPECT_EQ(log.Count("from cache"), 1);

  Change(FB_RECT{30, 30, 150, 150}, 3);
  Send(b, FB_RECT{30, 30, 150, 150});  // B records this time
  Send(a, FB_RECT{30, 30, 150, 150});

  tight.RemoveViewer(a.Viewer());
  Change(frame.Whole(), 4);
  Send(b, frame.Whole());
  // Read only after a send, with B now the sole viewer of these settings; the send that follows
  // checks that its streams carry on from the reset.
  EXPECT_FALSE(b.streams.cacheHint);
  Change(FB_RECT{10, 10, 100, 100}, 5);
  Send(b, FB_RECT{10, 10, 100, 100});
}

TEST_F(EncodeCacheTest, InvalidationDropsOnlyOverlappingEntries) {
  tight.AddViewer(a.Viewer());
  tight.AddViewer(b.Viewer());
  Change(frame.Whole(), 1);
  // Only the first holds pixel 10,10. The second starts at column 11, and the third ends at column
  // and row 9, so it merely touches the corner.
  for (const FB_RECT& r : {FB_RECT{10, 10, 5, 5}, FB_RECT{11, 0, 5, 5}, FB_RECT{0, 0, 10, 10}}) Send(a, r);
  ASSERT_EQ(cache().RectCount(), 3u);
  const FB_RECT one{10, 10, 1, 1};
  tight.Invalidate(&one);
  EXPECT_EQ(log.Count("Invalidating cache overlapping 1x1 at 10,10"), 1);
  EXPECT_EQ(cache().RectCount(), 2u);
  Send(b, FB_RECT{11, 0, 5, 5});
  Send(b, FB_RECT{0, 0, 10, 10});
  Send(b, FB_RECT{10, 10, 5, 5});
  // The two surviving entries are replayed; the dropped one is encoded and recorded again, which
  // brings the count back to three.
  EXPECT_EQ(log.Count("from cache"), 2);

  // A rectangle without area drops nothing, whereas a null pointer drops everything.
  const FB_RECT empty{10, 10, 0, 5};
  tight.Invalidate(&empty);
  EXPECT_EQ(cache().RectCount(), 3u);
  tight.Invalidate(nullptr);
  EXPECT_EQ(log.Count("Invalidating the whole cache."), 1);
  EXPECT_EQ(cache().RectCount(), 0u);
}

TEST_F(EncodeCacheTest, ImagesFromTheHostSurviveTheirOwnRectanglesInvalidation) {
  const FB_RECT r{0, 0, 64, 64};
  // Filler rather than a real JPEG, as these bytes are stored and looked up but not decoded.
  const std::vector<uint8_t> image(300, 0x11);
  tight.AddJpeg(r, 5, image.data(), image.size(), true);
  tight.Invalidate(&r);
  EXPECT_TRUE(cache().FindJpeg(r, 5, 2));
  EXPECT_FALSE(cache().FindJpeg(r, 6, 2));

  const FB_RECT other{64, 0, 64, 64};
  tight.AddJpeg(other, 5, image.data(), image.size(), true);
  tight.Invalidate(nullptr);
  // The image for r outlived one invalidation but not this second one, while the image added since
  // then stays.
  EXPECT_FALSE(cache().FindJpeg(r, 5, 2));
  EXPECT_TRUE(cache().FindJpeg(other, 5, 2));
}

TEST_F(EncodeCacheTest, EncodersQualityZeroImagesAreNotKept) {
  EncodeTight jpegTight(frame.Source(), 9, true, true);
  frame.Photo(frame.Whole(), 1);
  for (int q : {0, 5}) {
    Client c(frame, 2, q);
    std::vector<uint8_t> out;
    ASSERT_TRUE(jpegTight.EncodeRect(c.Viewer(), FB_RECT{0, 0, 64, 64}, out));
    // Quality 0 leaves the store empty; quality 5 then adds the first image.
    EXPECT_EQ(jpegTight.GetCache()->JpegCount(), q == 0 ? 0u : 1u);
  }
  // A second viewer at quality 5 gets the kept image.
  Client again(frame, 3, 5);
  std::vector<uint8_t> out;
  ASSERT_TRUE(jpegTight.EncodeRect(again.Viewer(), FB_RECT{0, 0, 64, 64}, out));
  EXPECT_EQ(log.Count("Sending JPEG image from cache 64x64 at 0,0 enc=7 for 3 (sessId = 9)"), 1);
}

TEST_F(EncodeCacheTest, DestructionLogsEfficiencyAndSizes) {
  {
    // The inner scope ends the encoder's life before the log is read, while the fixture's own
    // encoder is still alive and has logged no efficiency line.
    EncodeTight local(frame.Source(), 9, true, false);
    Client c1(frame, 2);
    Client c2(frame, 3);
    local.AddViewer(c1.Viewer());
    local.AddViewer(c2.Viewer());
    frame.Fill(frame.Whole(), 0x445566);
    std::vector<uint8_t> out;
    ASSERT_TRUE(local.EncodeRect(c1.Viewer(), FB_RECT{0, 0, 25, 10}, out));
    ASSERT_TRUE(local.EncodeRect(c2.Viewer(), FB_RECT{0, 0, 25, 10}, out));
    // Makes the ratio 25%: 250 pixels recorded, 250 replayed and 500 encoded here give 250 cached
    // out of 1000.
    ASSERT_TRUE(local.EncodeRect(c1.Viewer(), FB_RECT{0, 10, 50, 10}, out));
  }
  EXPECT_EQ(log.Count("Cache efficiency (cached/total pixels) 25.0000 (sessId = 9)"), 1);
  EXPECT_EQ(log.Count("Average cache size "), 1);
  EXPECT_EQ(log.Count("Maximum cache size "), 1);
}

TEST_F(EncodeCacheTest, MemoryStaysWithinTheLimit) {
  const size_t limit = 20000;
  EncodeTight capped(frame.Source(), 9, true, false, limit);
  capped.AddViewer(a.Viewer());
  capped.AddViewer(b.Viewer());
  // Change invalidates the fixture's encoder, not capped, which is enough here because capped has
  // recorded nothing yet.
  Change(frame.Whole(), 1);
  for (int i = 0; i < 300; ++i) {
    // Gives 300 different rectangles that stay inside the frame: the furthest right ends at column
    // 239, the lowest at row 179.
    const FB_RECT r{uint16_t(i % 200), uint16_t(i / 2), 40, 30};
    for (Client* c : {&a, &b}) {
      std::vector<uint8_t> out;
      ASSERT_TRUE(capped.EncodeRect(c->Viewer(), r, out));
      ASSERT_TRUE(c->reader.Read(out)) << c->reader.error();
      ASSERT_EQ(c->reader.Pixels(r), c->bound.Expected(r));
    }
    ASSERT_LE(capped.GetCache()->HeldBytes(), limit);
  }
  // Rules out that the limit is kept by storing nothing.
  EXPECT_GT(capped.GetCache()->RectCount(), 0u);
}

TEST_F(EncodeCacheTest, ViewerCountsNeverGoNegative) {
  // Removes a viewer that was never added. If the count fell to -1, the next AddViewer would bring
  // it to 0 instead of 1.
  tight.RemoveViewer(a.Viewer());
  tight.AddViewer(a.Viewer());
  EXPECT_EQ(cache().ViewerCount(1, 6, 5), 1);
  tight.RemoveViewer(a.Viewer());
  tight.RemoveViewer(a.Viewer());
  tight.AddViewer(b.Viewer());
  EXPECT_EQ(cache().ViewerCount(1, 6, 5), 1);
}

}  // namespace
