/*
 * Checks the bytes of rectangles as they leave the reflector: the 12-byte header, CopyRect, and
 * raw pixels both copied and translated. The fixture supplies a small frame, a translator reading
 * it and a viewer bound to the plain copy; tests rebind the viewer to reach other formats. The
 * last group makes pixel size, translator, table or rectangle disagree, and expects no block and
 * one logged error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "reflector/RectOutput.h"
#include "support/LogCapture.h"

namespace {

// Blocks are released with free, not delete, so a plain unique_ptr would not do.
struct BlockDeleter {
  void operator()(OUT_BLOCK* b) const { std::free(b); }
};
using Block = std::unique_ptr<OUT_BLOCK, BlockDeleter>;

std::vector<uint8_t> Message(OUT_BLOCK* b) {
  return std::vector<uint8_t>(OutBlockBytes(b), OutBlockBytes(b) + b->size);
}

// Each pixel of the 16x8 frame has its own value, 0x00102030 plus its index, so a wrong row or
// column shows up. Pixel 6,5 has index 86 and holds 0x00102086.
class RectOutputTest : public testing::Test {
 protected:
  RectOutputTest() {
    for (uint32_t i = 0; i < pixels_.size(); ++i) pixels_[i] = 0x00102030u + i;
    view_.pixels = pixels_.data();
    view_.allocWidth = 16;
    view_.allocHeight = 8;
    viewer_.id = 7;
    viewer_.sessId = 3;
    viewer_.format = FrameBufferPixelFormat();
    viewer_.translateRect = translate_.CopyTranslator();
  }

  testsupport::LogCapture log_;
  std::vector<uint32_t> pixels_ = std::vector<uint32_t>(16 * 8);
  FrameView view_;
  // The lambda returns view_ as it stands at the time of the call, so what the constructor body
  // fills in is seen by later calls. view_ has to stay declared before translate_.
  Translate translate_{[this] { return view_; }};
  ViewerOutput viewer_;
};

TEST_F(RectOutputTest, HeaderIsTwelveBigEndianBytesWithATraceLine) {
  uint8_t header[12] = {};
  // 300 is 0x012C, which needs both bytes and so would reveal a swapped order.
  EXPECT_EQ(WriteRectHeader(viewer_, header, FB_RECT{300, 2, 16, 16, 5}), 12);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 12),
            (std::vector<uint8_t>{0x01, 0x2C, 0x00, 0x02, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x05}));
  EXPECT_EQ(log_.Texts(norv::log::TRACE1),
            std::vector<std::string>{"Sending rectangle 16x16 at 300,2 enc=5 for 7 (sessId = 3)"});

  // Pseudo-encodings are negative.
  WriteRectHeader(viewer_, header, FB_RECT{1, 2, 3, 4, -239});
  EXPECT_EQ(std::vector<uint8_t>(header + 8, header + 12), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x11}));
}

TEST_F(RectOutputTest, HeaderBuildsNoTraceLineWhenTraceIsOff) {
  // DEBUG leaves out the TRACE1 line that the test above expects.
  log_.SetLevel(norv::log::DEBUG);
  uint8_t header[12] = {};
  WriteRectHeader(viewer_, header, FB_RECT{300, 2, 16, 16, 5});
  EXPECT_EQ(log_.Count("Sending rectangle"), 0);
}

TEST_F(RectOutputTest, CopyRectCarriesHeaderAndSourceInSixteenBytes) {
  // The encoding given here is 0, yet the header must say 1: EncodeCopyRect sets it itself.
  FB_RECT r{10, 20, 30, 40, 0};
  r.src_x = 258;
  // Negative source coordinates go out as 16-bit two's complement, so -1 becomes FF FF.
  r.src_y = -1;
  const Block block(EncodeCopyRect(viewer_, r));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Message(block.get()), (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x14, 0x00, 0x1E, 0x00, 0x28, 0x00,
                                                        0x00, 0x00, 0x01, 0x01, 0x02, 0xFF, 0xFF}));
}

TEST_F(RectOutputTest, RawTenByThreeAt32BppCarries132Bytes) {
  // The rectangle ends exactly at the frame's right and bottom edges (6 + 10 = 16, 5 + 3 = 8),
  // which must still be accepted. Its size is 12 + 10 * 3 * 4 = 132 bytes.
  const Block block(EncodeRaw(viewer_, FB_RECT{6, 5, 10, 3, 0}));
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->size, 132u);
  const std::vector<uint8_t> message = Message(block.get());
  EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 12),
            (std::vector<uint8_t>{0, 6, 0, 5, 0, 10, 0, 3, 0, 0, 0, 0}));
  std::vector<uint32_t> expected;
  // Rows of the rectangle are packed without gaps, while the frame's rows are 16 pixels apart.
  for (int y = 5; y < 8; ++y)
    for (int x = 6; x < 16; ++x) expected.push_back(pixels_[y * 16 + x]);
  EXPECT_EQ(std::memcmp(message.data() + 12, expected.data(), 120), 0);
}

TEST_F(RectOutputTest, RawAt8BppTranslatesThroughTheTable) {
  PIXEL_FORMAT bgr233 = FrameBufferPixelFormat();
  bgr233.bpp = bgr233.depth = 8;
  bgr233.redMax = bgr233.greenMax = 7;
  bgr233.blueMax = 3;
  bgr233.redShift = 0;
  bgr233.greenShift = 3;
  bgr233.blueShift = 6;
  // The caller owns the table and frees it, but not before EncodeRaw has returned.
  void* table = translate_.BuildTable(bgr233);
  viewer_.format = bgr233;
  viewer_.transTable = table;
  viewer_.translateRect = translate_.RectTranslatorFor(8);
  pixels_[0] = 0x808080;
  const Block block(EncodeRaw(viewer_, FB_RECT{0, 0, 1, 1, 0}));
  std::free(table);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 13u);
  // Each 128 is scaled and rounded: to 4 of 7 for red and green, to 2 of 3 for blue. Shifted into
  // place that is 4 + 4 * 8 + 2 * 64 = 164; cutting off instead of rounding would give 91.
  EXPECT_EQ(OutBlockBytes(block.get())[12], 164);
}

// A viewer whose translation and pixel size disagree gets no block: the
// block would be sized for one pixel size and written with another.
struct RefusalRow {
  const char* name;
  uint8_t bpp;
  int translatorBpp;  // 0: unbound, -1: the 32-bit copy
  bool table;
  FB_RECT rect;
};
// Without this, GoogleTest would print a failing row as raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class RawRefusal : public RectOutputTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(RawRefusal, GivesNullAndLogsAnError) {
  const RefusalRow& row = GetParam();
  viewer_.format.bpp = row.bpp;
  viewer_.translateRect =
      row.translatorBpp < 0 ? translate_.CopyTranslator() : translate_.RectTranslatorFor(row.translatorBpp);
  PIXEL_FORMAT tableFormat = FrameBufferPixelFormat();
  // The table is built for the translator's pixel size, not the viewer's, so that in the row
  // pairing 8 bpp with the 16-bit translator those two agree and only the viewer's format is at
  // odds.
  tableFormat.bpp = static_cast<uint8_t>(row.translatorBpp > 0 ? row.translatorBpp : 32);
  void* table = row.table ? translate_.BuildTable(tableFormat) : nullptr;
  viewer_.transTable = table;
  EXPECT_EQ(EncodeRaw(viewer_, row.rect), nullptr);
  // Exactly one error: a refusal must neither pass silently nor be logged twice.
  EXPECT_EQ(log_.Texts(norv::log::ERROR).size(), 1u) << log_.Dump();
  std::free(table);
}

// In the first row 16 pixels would need 48 bytes at 24 bpp, while the 32-bit copy writes 64. In
// the last, 10 + 7 = 17 is one column past the frame's 16, with format and translator in
// agreement.
INSTANTIATE_TEST_SUITE_P(
    Rows, RawRefusal,
    testing::Values(RefusalRow{"Bpp24KeepingTheCopy", 24, -1, false, FB_RECT{0, 0, 4, 4, 0}},
                    RefusalRow{"Bpp0KeepingTheCopy", 0, -1, false, FB_RECT{0, 0, 4, 4, 0}},
                    RefusalRow{"Bpp8WithThe16BitTranslator", 8, 16, true, FB_RECT{0, 0, 4, 4, 0}},
                    RefusalRow{"Bpp16WithTheCopy", 16, -1, false, FB_RECT{0, 0, 4, 4, 0}},
                    RefusalRow{"Bpp16WithoutTable", 16, 16, false, FB_RECT{0, 0, 4, 4, 0}},
                    RefusalRow{"Unbound", 32, 0, false, FB_RECT{0, 0, 4, 4, 0}},
                    RefusalRow{"RectPastTheFrame", 32, -1, false, FB_RECT{10, 0, 7, 1, 0}}),
    [](const testing::TestParamInfo<RefusalRow>& info) { return info.param.name; });

}  // namespace
