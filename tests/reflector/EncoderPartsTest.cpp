// The encoders as parts of a real reflector: the tile cache follows the
// framebuffer's allocation, a changed rectangle reaches both caches, and
// the reflector's end reports the tile cache's efficiency.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "reflector/EncodeCache.h"
#include "reflector/EncodeHextile.h"
#include "reflector/EncodeTight.h"
#include "reflector/EncoderFixture.h"
#include "reflector/FbInfo.h"
#include "reflector/Reflector.h"
#include "reflector/ReflectorDoubles.h"
#include "support/LogCapture.h"

namespace {

using reflector_test::FakeOwner;

// Builds a reflector out of the real encoder parts and drives the Hextile and Tight encoders
// directly, with no viewer connected. SetUp sizes the framebuffer to 64x48 and prepares two
// outputs: bgr233, translated through a table, and own, copied in the framebuffer's format. The
// tests then encode, change pixels and read the cache counters, using the captured log for what is
// reported only as text. Encoder calls run while the lock returned by Enter is held.
class EncoderParts : public testing::Test {
 protected:
  void SetUp() override {
    ReflectorConfig config;
    config.useCache = true;
    config.jpegOnly = false;
    config.parts = [](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
      auto part = MakeEncoderPart(kind, r);
      return part ? std::move(part) : std::make_unique<SessionPart>();
    };
    reflector = Reflector::Create(owner, config);
    ASSERT_TRUE(reflector);
    ASSERT_TRUE(reflector->Resize(64, 48));
    hextile = dynamic_cast<EncodeHextile*>(reflector->GetPart(PartKind::EncodeHextile));
    tight = dynamic_cast<EncodeTight*>(reflector->GetPart(PartKind::EncodeTight));
    ASSERT_TRUE(hextile && tight);
    Translate& translate = reflector->GetTranslate();
    table.reset(translate.BuildTable(testsupport::Bgr233()));
    bgr233.id = 5;
    bgr233.sessId = reflector->Id();
    bgr233.format = testsupport::Bgr233();
    // This is a plain pointer into the table that the fixture owns, so the table has to stay in
    // place while bgr233 is used for encoding.
    bgr233.transTable = table.get();
    bgr233.translateRect = translate.RectTranslatorFor(8);
    own.id = 6;
    own.sessId = reflector->Id();
    own.format = FrameBufferPixelFormat();
    own.translateRect = translate.CopyTranslator();
  }

  void EncodeTile() {
    auto lock = reflector->Enter();
    std::unique_ptr<OUT_BLOCK, void (*)(void*)> block(hextile->EncodeHextileRect(bgr233, true, FB_RECT{0, 0, 16, 16}),
                                                       std::free);
    ASSERT_TRUE(block);
  }

  testsupport::LogCapture log;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<Reflector> reflector;
  EncodeHextile* hextile = nullptr;
  EncodeTight* tight = nullptr;
  std::unique_ptr<void, testsupport::TableDeleter> table;
  ViewerOutput bgr233;
  ViewerOutput own;
};

TEST_F(EncoderParts, TileCacheFollowsTheAllocationAndReportsItsEfficiency) {
  EXPECT_EQ(log.Count("(Re)allocated cache for encoded data, 3192 bytes"), 1);
  // The first encode misses and the next three hit, so 3 of 4 gives the 75% expected in the log.
  for (int i = 0; i < 4; ++i) EncodeTile();
  EXPECT_EQ(hextile->TileCacheCounters().cacheMisses, 1u);
  // The id is read first because the efficiency line appears when the reflector ends; hextile and
  // tight must not be used after the reset.
  const int id = reflector->Id();
  reflector.reset();
  EXPECT_EQ(log.Count("Hextile BGR233 caching efficiency: 75% (id=" + std::to_string(id) + ")"), 1);
}

TEST_F(EncoderParts, ChangedPixelsReachBothCaches) {
  TightStreams streamsA;
  TightStreams streamsB;
  const TightViewer a{own, 1, 6, 5, true, streamsA};
  const TightViewer b{own, 1, 6, 5, true, streamsB};
  {
    auto lock = reflector->Enter();
    tight->AddViewer(a);
    tight->AddViewer(b);
    std::vector<uint8_t> out;
    ASSERT_TRUE(tight->EncodeRect(a, FB_RECT{0, 0, 32, 32}, out));
  }
  EncodeTile();
  ASSERT_EQ(tight->GetCache()->RectCount(), 1u);
  // Only the Tight rectangle counts here: 1024 pixels, without the 256 of the Hextile tile encoded
  // just before.
  EXPECT_EQ(reflector->GetEncodedPixels(), 32u * 32);

  // This 2x2 box lies inside both the 32x32 Tight rectangle and the 16x16 tile, so one change has
  // to invalidate both.
  const FB_RECT changed{10, 10, 2, 2};
  ASSERT_TRUE(reflector->RectChanged(&changed));
  EXPECT_EQ(tight->GetCache()->RectCount(), 0u);
  EncodeTile();
  EXPECT_EQ(hextile->TileCacheCounters().cacheMisses, 2u);
}

}  // namespace
