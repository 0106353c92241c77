// The reflector's own translator over its real framebuffer record: what a
// viewer's format turns into, and raw rectangles read from the picture the
// capture installed (after resizes and swaps too).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "reflector/FbInfo.h"
#include "reflector/PixelBuffer.h"
#include "reflector/Reflector.h"
#include "reflector/RectOutput.h"
#include "reflector/Translate.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"

using namespace reflector_test;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Table = std::unique_ptr<void, FreeDeleter>;
using Block = std::unique_ptr<OUT_BLOCK, FreeDeleter>;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kGrey = 0x404040;

PIXEL_FORMAT Rgb565(bool bigEndian) {
  PIXEL_FORMAT f;
  f.bpp = 16;
  f.depth = 16;
  f.bigEndian = bigEndian ? 1 : 0;
  f.trueColour = 1;
  f.redMax = 31;
  f.greenMax = 63;
  f.blueMax = 31;
  f.redShift = 11;
  f.greenShift = 5;
  return f;
}

std::vector<uint8_t> Pixels(const Block& block) {
  const uint8_t* bytes = OutBlockBytes(block.get());
  return std::vector<uint8_t>(bytes + kRectHeaderBytes, bytes + block->size);
}

std::vector<uint8_t> LittleEndianWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return bytes;
}

class ReflectorTranslate : public ::testing::Test {
 protected:
  void SetUp() override {
    reflector = Reflector::Create(owner, ReflectorConfig{});
    ASSERT_TRUE(reflector);
    ASSERT_TRUE(reflector->Resize(6, 4));
    Fill(kGrey);
  }

  FB_INFO& fb() { return reflector->GetFbInfo(); }
  void Fill(uint32_t colour) {
    for (int i = 0; i < fb().allocWidth * fb().allocHeight; ++i) fb().Pixels()[i] = colour;
  }
  void Put(int x, int y, uint32_t colour) { fb().Pixels()[y * fb().allocWidth + x] = colour; }

  // Binds a viewer's format the way the viewer protocol does: its own format
  // copies, any other goes through a table of the reflector's translator.
  ViewerOutput Viewer(const PIXEL_FORMAT& format) {
    ViewerOutput viewer;
    viewer.id = 4;
    viewer.sessId = reflector->Id();
    viewer.format = format;
    Translate& translate = reflector->GetTranslate();
    if (PixelFormatSameAs(format, fb().format)) {
      viewer.translateRect = translate.CopyTranslator();
    } else {
      table.reset(translate.BuildTable(format));
      viewer.transTable = table.get();
      viewer.translateRect = translate.RectTranslatorFor(format.bpp);
    }
    return viewer;
  }

  Block Raw(const ViewerOutput& viewer, const FB_RECT& r) {
    auto lock = reflector->Enter();
    return Block(EncodeRaw(viewer, r));
  }

  testsupport::LogCapture log;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<Reflector> reflector;
  Table table;
};

TEST_F(ReflectorTranslate, OwnFormatViewerGetsTheFramebufferWordsUnchanged) {
  Put(1, 1, kWhite);
  Put(2, 1, kRed);
  Put(1, 2, kGreen);
  Put(2, 2, 0x123456);
  const Block block = Raw(Viewer(FrameBufferPixelFormat()), FB_RECT{1, 1, 3, 2, 0});
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Pixels(block), LittleEndianWords({kWhite, kRed, kGrey, kGreen, 0x123456, kGrey}));
}

// The framebuffer is little-endian, so only the big-endian viewer's bytes
// come out swapped.
TEST_F(ReflectorTranslate, SixteenBitViewersGetTheirByteOrder) {
  Put(3, 1, kWhite);
  Put(4, 1, kRed);
  Put(3, 2, kGreen);
  Put(4, 2, kBlue);
  const FB_RECT rect{3, 1, 2, 2, 0};

  const Block big = Raw(Viewer(Rgb565(true)), rect);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Pixels(big), (std::vector<uint8_t>{0xFF, 0xFF, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F}));

  const Block little = Raw(Viewer(Rgb565(false)), rect);
  ASSERT_NE(little, nullptr);
  EXPECT_EQ(Pixels(little), (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}));
}

// The translator reads the record on every call: a swapped-in picture of
// another row length, and the fresh array of a resize (the old one freed),
// are what the next rectangle shows.
TEST_F(ReflectorTranslate, RawFollowsSwappedAndResizedPictures) {
  const ViewerOutput viewer = Viewer(FrameBufferPixelFormat());
  PixelHandle wider = PixelBuffer::Allocate(9, 5);
  ASSERT_TRUE(wider);
  for (int i = 0; i < 9 * 5; ++i) wider->Words()[i] = static_cast<uint32_t>(i);
  PixelHandle previous;
  reflector->SwapBuffer(wider, &previous);
  ASSERT_TRUE(previous);
  Block block = Raw(viewer, FB_RECT{7, 3, 2, 2, 0});
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Pixels(block), LittleEndianWords({34, 35, 43, 44}));

  previous.reset();
  wider.reset();
  ASSERT_TRUE(reflector->Resize(12, 7));
  Put(11, 6, kBlue);
  block = Raw(viewer, FB_RECT{10, 6, 2, 1, 0});
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Pixels(block), LittleEndianWords({0, kBlue}));

  // Beyond the new allocation nothing is read.
  EXPECT_EQ(Raw(viewer, FB_RECT{11, 6, 2, 1, 0}), nullptr);
}

}  // namespace
