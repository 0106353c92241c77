/*
 * Tests the reflector's framebuffer side: allocation, resizing, changed rectangles, cursor updates
 * and picture swaps. Results are read from FB_INFO and from fakes that record what the viewers and
 * the tile cache were told. The fixture puts a FakeTileCache in place of the hextile encoder part
 * and takes the other parts from the viewer factory. Calls go through the IFrameBuffer, or
 * straight to FB_INFO::Allocate with the lock from Enter() held. A picture must be installed by
 * Resize before rectangles are accepted.
 */
#include "reflector/BufferManipulator.h"

#include <gtest/gtest.h>

#include "reflector/FbInfo.h"
#include "reflector/ReflectorSlot.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"

using namespace reflector_test;

namespace {

// Records the calls made on the cache and returns figures the tests choose. An allocation is noted
// even when it is refused, and failNext stays in force until it is cleared. The fixed 1234 bytes
// reappear in the expected allocation log line.
class FakeTileCache : public SessionPart, public ITileCache {
 public:
  bool AllocTileCache(int w, int h) override {
    allocations.push_back({w, h});
    return !failNext;
  }
  std::size_t TileCacheBytes() const override { return 1234; }
  void FreeTileCache() override { ++frees; }
  void InvalidateTiles(const FB_RECT& r) override { invalidated.push_back({r.x, r.y, r.w, r.h}); }
  TileCacheCounts TileCacheCounters() const override { return {hits, misses}; }

  bool failNext = false;
  int frees = 0;
  std::uint64_t hits = 0, misses = 0;
  std::vector<std::pair<int, int>> allocations;
  std::vector<std::vector<int>> invalidated;
};

class FeedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ReflectorConfig config;
    // ResizeRefuses goes one past each of these limits, with 4097 and 2161.
    config.maxWidth = 4096;
    config.maxHeight = 2160;
    auto viewerParts = factory.Make();
    // viewerParts is captured by value because the local ends with SetUp, while the reflector may
    // call the factory later. Ownership of the cache passes to the reflector, and tiles only
    // borrows it.
    config.parts = [&, viewerParts](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
      if (kind == PartKind::EncodeHextile) {
        auto cache = std::make_unique<FakeTileCache>();
        tiles = cache.get();
        return cache;
      }
      return viewerParts(kind, r);
    };
    reflector = Reflector::Create(owner, config);
    ASSERT_TRUE(reflector);
    fb = reflector->GetFrameBuffer();
  }
  // Some tests drop the reflector themselves, which leaves nothing to close here.
  void TearDown() override {
    if (reflector) CloseAll(*reflector);
  }
  FB_INFO& info() { return reflector->GetFbInfo(); }
  void AddViewers(int n) {
    for (int i = 0; i < n; ++i) viewerSlots.push_back(reflector->NewClientSlot(std::make_shared<FakePeer>()));
  }
  // Starts from a zeroed FB_RECT, so enc and the source position are 0 unless a test sets them.
  // The casts keep only 16 bits, so arguments must lie within 0 to 65535.
  FB_RECT Rect(int x, int y, int w, int h) {
    FB_RECT r{};
    r.x = static_cast<std::uint16_t>(x);
    r.y = static_cast<std::uint16_t>(y);
    r.w = static_cast<std::uint16_t>(w);
    r.h = static_cast<std::uint16_t>(h);
    return r;
  }

  testsupport::LogCapture log;
  ViewerFactory factory;
  // Valid only while the reflector that owns the cache lives; set or read it before the reflector
  // is reset.
  FakeTileCache* tiles = nullptr;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<IFrameBuffer> fb;
  std::vector<std::shared_ptr<IReflectorSlot>> viewerSlots;
};

// Each dimension grows on its own: 1600 x 900 after 1280 x 1024 gives 1600 x 1024, not 1600 x 900.
// A request that fits, such as 1024 x 768, keeps the same pixels and does not reach the tile
// cache, hence just two recorded allocations. The logged size is 1280 * 1024 * 4 = 5242880 bytes.
TEST_F(FeedFixture, AllocateGrowsAndNeverShrinks) {
  auto lock = reflector->Enter();
  ASSERT_TRUE(info().Allocate(1280, 1024));
  EXPECT_TRUE(log.Contains("(Re)allocated framebuffer, 5242880 bytes"));
  EXPECT_TRUE(log.Contains("(Re)allocated cache for encoded data, 1234 bytes"));
  std::uint32_t* first = info().Pixels();
  ASSERT_TRUE(info().Allocate(1024, 768));
  EXPECT_TRUE(log.Contains("No need to reallocate framebuffer and cache"));
  EXPECT_EQ(info().Pixels(), first);
  ASSERT_TRUE(info().Allocate(1600, 900));
  EXPECT_EQ(info().allocWidth, 1600);
  EXPECT_EQ(info().allocHeight, 1024);
  EXPECT_EQ(info().pixels->Width(), 1600);
  EXPECT_EQ(info().pixels->Height(), 1024);
  EXPECT_EQ(tiles->allocations, (std::vector<std::pair<int, int>>{{1280, 1024}, {1600, 1024}}));
}

// Pixels and tile cache are allocated as a pair: if the cache fails, the pixels are given up too,
// so no picture is left without its cache.
TEST_F(FeedFixture, FailedTileCacheFreesThePixels) {
  tiles->failNext = true;
  auto lock = reflector->Enter();
  EXPECT_FALSE(info().Allocate(640, 480));
  EXPECT_EQ(info().Pixels(), nullptr);
  EXPECT_EQ(log.LevelOf("Error allocating cache for encoded data"), norv::log::ERROR);
}

// Unlike Allocate, Resize does shrink the picture to the exact size asked for. The mark at word 5
// must be gone afterwards, which shows that old contents are not carried over. The records are
// cleared first so that only the second resize is compared: one rectangle per viewer, covering the
// whole new picture.
TEST_F(FeedFixture, ResizeInstallsAnExactZeroedPictureAndTellsEveryViewer) {
  AddViewers(1);  // pending until the first resize
  ASSERT_TRUE(fb->Resize(1280, 1024));
  AddViewers(1);
  info().Pixels()[5] = 0xFFFFFF;
  factory.viewers->rects.clear();
  ASSERT_TRUE(fb->Resize(1024, 768));
  EXPECT_EQ(info().pixels->Width(), 1024);
  EXPECT_EQ(info().pixels->Height(), 768);
  EXPECT_EQ(info().width, 1024);
  EXPECT_EQ(info().Pixels()[5], 0u);
  EXPECT_EQ(factory.viewers->rects,
            (std::vector<FakeViewers::Rect>{{1, 0, 0, 1024, 768, -223}, {2, 0, 0, 1024, 768, -223}}));
}

struct BadSize {
  const char* name;
  int w, h;
};
void PrintTo(const BadSize& c, std::ostream* out) { *out << c.name; }
class ResizeRefuses : public FeedFixture, public ::testing::WithParamInterface<BadSize> {};

// A refused first resize must leave no picture behind and the reflector not accepting. A size that
// is zero or negative in one dimension is refused even though the other is valid.
TEST_P(ResizeRefuses, SizesOutsideTheLimits) {
  EXPECT_FALSE(fb->Resize(GetParam().w, GetParam().h));
  EXPECT_EQ(info().Pixels(), nullptr);
  EXPECT_FALSE(reflector->Accepting());
}

INSTANTIATE_TEST_SUITE_P(Reflector, ResizeRefuses,
                         ::testing::Values(BadSize{"ZeroWidth", 0, 10}, BadSize{"ZeroHeight", 10, 0},
                                           BadSize{"Negative", -5, 10}, BadSize{"TooWide", 4097, 100},
                                           BadSize{"TooHigh", 100, 2161}),
                         [](const ::testing::TestParamInfo<BadSize>& info) { return std::string(info.param.name); });

// Rectangles on a 1280 x 1024 framebuffer: (x, y, w, h) -> recorded w, h,
// or refused.
struct RectCase {
  const char* name;
  int x, y, w, h;
  bool accepted;
  int recordedW, recordedH;
};
void PrintTo(const RectCase& c, std::ostream* out) { *out << c.name; }
class RectChanges : public FeedFixture, public ::testing::WithParamInterface<RectCase> {};

TEST_P(RectChanges, AreClippedOrRefused) {
  const RectCase& c = GetParam();
  ASSERT_TRUE(fb->Resize(1600, 1024));
  ASSERT_TRUE(fb->Resize(1280, 1024));  // exact again
  {
    auto lock = reflector->Enter();
    // Leaves the allocation at 1600 x 1100 while the picture's width stays 1280, so the cases can
    // tell clipping to the width from clipping to the allocation.
    ASSERT_TRUE(info().Allocate(1600, 1100));  // a host grew the allocation past the width
  }
  // The viewers join after the resizes, so no size announcement is among the recorded rectangles.
  AddViewers(2);
  FB_RECT r = Rect(c.x, c.y, c.w, c.h);
  r.enc = 1;
  r.src_x = 3;
  EXPECT_EQ(fb->RectChanged(&r), c.accepted);
  if (!c.accepted) {
    EXPECT_TRUE(factory.viewers->rects.empty());
    EXPECT_TRUE(tiles->invalidated.empty());
    return;
  }
  EXPECT_EQ(factory.viewers->rects, (std::vector<FakeViewers::Rect>{{1, c.x, c.y, c.recordedW, c.recordedH, 1},
                                                                   {2, c.x, c.y, c.recordedW, c.recordedH, 1}}));
  EXPECT_EQ(tiles->invalidated, (std::vector<std::vector<int>>{{c.x, c.y, c.recordedW, c.recordedH}}));
  // Clipping trims the width and height but must leave the source position as the caller gave it.
  EXPECT_EQ(reflector->GetBufferManipulator().LastRect().src_x, 3);
}

// ClippedRight keeps 1280 - 1200 = 80 columns and ClippedBottom 1024 - 1000 = 24 rows. In
// WrapsIn16Bits the right edge is 1000 + 65000 = 66000, which in 16 bits would wrap to 464 and
// seem to lie inside; computed in a wider type it clips to 280. An origin exactly at the width or
// height leaves nothing to show, so it is refused rather than clipped to zero.
INSTANTIATE_TEST_SUITE_P(
    Reflector, RectChanges,
    ::testing::Values(RectCase{"Inside", 10, 20, 30, 40, true, 30, 40},
                      RectCase{"ClippedRight", 1200, 0, 200, 10, true, 80, 10},
                      RectCase{"ClippedBottom", 0, 1000, 10, 100, true, 10, 24},
                      RectCase{"WrapsIn16Bits", 1000, 0, 65000, 1, true, 280, 1},
                      RectCase{"AtTheWidth", 1280, 0, 10, 10, false, 0, 0},
                      RectCase{"BetweenWidthAndAllocation", 1300, 0, 10, 10, false, 0, 0},
                      RectCase{"BelowTheHeight", 0, 1024, 10, 10, false, 0, 0}),
    [](const ::testing::TestParamInfo<RectCase>& info) { return std::string(info.param.name); });

TEST_F(FeedFixture, RectWithoutPictureOrRectIsRefused) {
  FB_RECT r = Rect(0, 0, 1, 1);
  EXPECT_FALSE(fb->RectChanged(&r));
  ASSERT_TRUE(fb->Resize(10, 10));
  EXPECT_FALSE(fb->RectChanged(nullptr));
}

// The host slot must not be offered an update, so only the three viewer ids appear.
TEST_F(FeedFixture, UpdateCompleteOffersEveryViewer) {
  ASSERT_TRUE(fb->Resize(10, 10));
  AddViewers(3);
  reflector->NewHostSlot(std::make_shared<FakePeer>());
  fb->UpdateComplete();
  EXPECT_EQ(factory.viewers->updates, (std::vector<int>{1, 2, 3}));
}

TEST_F(FeedFixture, CursorShapeAndPositionAreStoredAndFlagged) {
  ASSERT_TRUE(fb->Resize(10, 10));
  AddViewers(2);
  const int w = 9, h = 2;
  // The expected length is 9 * 2 * 4 = 72 bytes of pixels plus 2 bytes for each of the 2 rows, 76
  // in all. Width 9 is not a multiple of 8, so one bit per pixel needs a second byte in each row.
  std::vector<std::uint8_t> image(w * h * 4 + h * 2, 0x5A);
  fb->SetCursorShape(image.data(), static_cast<int>(image.size()), w, h, 4, 1);
  fb->SetCursorPos(7, 8);
  EXPECT_EQ(info().cursorImage, image);
  EXPECT_EQ(info().cursorImageSize, static_cast<int>(image.size()));
  EXPECT_EQ(info().cursorWidth, 9);
  EXPECT_EQ(info().hotX, 4);
  EXPECT_EQ(info().hotY, 1);
  EXPECT_EQ(info().cursorX, 7);
  EXPECT_EQ(info().cursorY, 8);
  EXPECT_EQ(factory.viewers->shapes, (std::vector<int>{1, 2}));
  EXPECT_EQ(factory.viewers->positions, (std::vector<int>{1, 2}));
}

// The first image has 75 bytes where 76 are needed, and the second gives a negative length. The
// last is null with zero size, where the length formula alone would be satisfied (0 equals 0), so
// empty cursors need a check of their own. Each refusal is logged once and leaves the stored
// cursor untouched.
TEST_F(FeedFixture, CursorImageOfWrongLengthIsRefused) {
  ASSERT_TRUE(fb->Resize(10, 10));
  AddViewers(1);
  std::vector<std::uint8_t> image(9 * 2 * 4 + 2 * 2 - 1);
  fb->SetCursorShape(image.data(), static_cast<int>(image.size()), 9, 2, 0, 0);
  fb->SetCursorShape(image.data(), -4, 9, 2, 0, 0);
  fb->SetCursorShape(nullptr, 0, 0, 0, 0, 0);
  EXPECT_TRUE(info().cursorImage.empty());
  EXPECT_TRUE(factory.viewers->shapes.empty());
  EXPECT_EQ(log.Count("Refusing a cursor image"), 3);
}

// The picture handles: any order of swap, resize and destruction leaves
// every picture alive for whoever holds it (checked by ASan).
TEST_F(FeedFixture, SwapHandsPicturesBothWays) {
  ASSERT_TRUE(fb->Resize(64, 32));
  PixelHandle installed = info().pixels;
  PixelHandle mine = PixelBuffer::Allocate(64, 32);
  mine->Words()[0] = 42;
  PixelHandle previous;
  fb->SwapBuffer(mine, &previous);
  EXPECT_EQ(previous, installed);
  EXPECT_EQ(info().Pixels()[0], 42u);
  // A resize drops the reflector's hold only; the capture's picture lives.
  ASSERT_TRUE(fb->Resize(32, 16));
  EXPECT_NE(info().pixels, mine);
  // Writes the last word of the 64 x 32 picture, which must still be allocated in full although
  // the framebuffer is now 32 x 16.
  mine->Words()[64 * 32 - 1] = 7;
  previous->Words()[0] = 1;
  PixelHandle back;
  fb->SwapBuffer(std::move(previous), &back);
  // fb is a separate shared handle, so both are dropped before the pictures are touched again.
  reflector.reset();
  fb.reset();  // the reflector goes while the capture holds back and mine
  back->Words()[10] = 3;
  EXPECT_EQ(mine->Words()[0], 42u);
}

// The small picture is tall enough but only 32 wide where 64 are needed. A refusal is told by
// handing the offered picture back through the second argument, so a caller recognises it by
// comparing the two. A null picture likewise comes back as null, and the installed picture stays.
TEST_F(FeedFixture, SwapRefusesAPictureSmallerThanTheFramebuffer) {
  ASSERT_TRUE(fb->Resize(64, 32));
  PixelHandle installed = info().pixels;
  PixelHandle small = PixelBuffer::Allocate(32, 32);
  PixelHandle previous;
  fb->SwapBuffer(small, &previous);
  EXPECT_EQ(previous, small);
  EXPECT_EQ(info().pixels, installed);
  fb->SwapBuffer(nullptr, &previous);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(info().pixels, installed);
}

TEST_F(FeedFixture, DestructionFreesTheCacheAndLogsItsEfficiency) {
  ASSERT_TRUE(fb->Resize(16, 16));
  tiles->hits = 2;
  tiles->misses = 1;
  // The id is read now because the reflector is gone by the time the log is checked.
  const int id = reflector->Id();
  reflector.reset();
  fb.reset();
  EXPECT_TRUE(log.Contains("Freeing framebuffer and associated structures (id=" + std::to_string(id) + ")"));
  // Two hits and one miss are 2 / 3 = 66.7 percent, so 67 requires rounding rather than cutting
  // off.
  EXPECT_TRUE(log.Contains("Hextile BGR233 caching efficiency: 67% (id=" + std::to_string(id) + ")"));
}

}  // namespace
