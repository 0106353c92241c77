/*
 * Checks the pixel translation in Translate byte for byte, both against hand-written rows and
 * against Expected, a slow per-pixel formula that works from the format alone. The fixture keeps a
 * framebuffer and a cursor image in exactly sized heap blocks and lets the translator see them
 * through a callback that returns view_. A test sets up the frame, builds a table for a format,
 * asks for the translator of the same bpp and runs it with that table. Random input comes from
 * fixed seeds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "reflector/Translate.h"

namespace {

// The maxima are the largest value of each channel, not bit counts, so five bits are given as 31,
// and a shift is the position of the channel's lowest bit.
PIXEL_FORMAT Format(uint8_t bpp, uint8_t depth, bool bigEndian, uint16_t redMax, uint16_t greenMax,
                    uint16_t blueMax, uint8_t redShift, uint8_t greenShift, uint8_t blueShift) {
  PIXEL_FORMAT f;
  f.bpp = bpp;
  f.depth = depth;
  f.bigEndian = bigEndian ? 1 : 0;
  f.trueColour = 1;
  f.redMax = redMax;
  f.greenMax = greenMax;
  f.blueMax = blueMax;
  f.redShift = redShift;
  f.greenShift = greenShift;
  f.blueShift = blueShift;
  return f;
}

// Red sits in bits 0 to 2, green in 3 to 5 and blue in 6 and 7, so white is 7 + 56 + 192 = 255.
const PIXEL_FORMAT kBgr233 = Format(8, 8, false, 7, 7, 3, 0, 3, 6);

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// The viewer's bytes for one framebuffer pixel, straight from the format.
std::vector<uint8_t> Expected(const PIXEL_FORMAT& f, uint32_t r, uint32_t g, uint32_t b) {
  // Scales 0..255 to 0..max, rounded to the nearest step: 128 with a maximum of 7 gives (896 +
  // 127) / 255 = 4, and with 3 it gives 2, so grey 128 in kBgr233 is 4 + 32 + 128 = 164. The
  // arithmetic is in 64 bits because a maximum of 65535 shifted by up to 31 does not fit in 32; a
  // shift of 32 or more drops the channel.
  const auto part = [](uint32_t v, uint32_t max, uint32_t shift) -> uint64_t {
    return shift < 32 ? ((uint64_t{v} * max + 127) / 255) << shift : 0;
  };
  const uint64_t value =
      part(r, f.redMax, f.redShift) | part(g, f.greenMax, f.greenShift) | part(b, f.blueMax, f.blueShift);
  const int bytes = f.bpp / 8;
  std::vector<uint8_t> out(bytes);
  for (int i = 0; i < bytes; ++i) {
    // In big-endian order byte 0 takes the top bits: for 0xF800 the shifts are 8 then 0, giving F8
    // 00. The cast below drops whatever lies above the pixel, so channels that reach past bpp are
    // cut off.
    const int shift = 8 * (f.bigEndian && bytes > 1 ? bytes - 1 - i : i);
    out[i] = static_cast<uint8_t>(value >> shift);
  }
  return out;
}

// An exactly sized heap buffer, so that the address sanitizer sees any byte
// written or read past it.
struct Exact {
  // malloc(0) may return null, so an empty buffer still asks for one byte while size stays 0. The
  // contents are uninitialised; malloc's alignment is what lets the fixture view the block as
  // 32-bit words.
  explicit Exact(size_t n) : size(n), bytes(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n))) {}
  ~Exact() { std::free(bytes); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  size_t size;
  uint8_t* bytes;
};

// BuildTable hands back an untyped block that the test owns and releases with free.
struct TableDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Table = std::unique_ptr<void, TableDeleter>;

// The translators are not passed the source image; they reach it through view_. A test may
// therefore change view_ after it has a translator and expect the next call to see the change.
class TranslateTest : public testing::Test {
 protected:
  // A framebuffer whose allocation is exactly allocWidth x allocHeight words.
  void NewFrame(uint16_t allocWidth, uint16_t allocHeight) {
    pixels_ = std::make_unique<Exact>(size_t{allocWidth} * allocHeight * 4);
    view_.pixels = reinterpret_cast<const uint32_t*>(pixels_->bytes);
    view_.allocWidth = allocWidth;
    view_.allocHeight = allocHeight;
  }
  uint32_t* Pixels() { return reinterpret_cast<uint32_t*>(pixels_->bytes); }
  void NewCursor(uint16_t w, uint16_t h, std::mt19937& rng) {
    // Four bytes per pixel, then a mask of one bit per pixel with each row rounded up to whole
    // bytes: 10 x 2 takes 80 + 2 * 2 = 84 bytes.
    const size_t size = size_t{w} * h * 4 + size_t{h} * ((w + 7) / 8);
    cursor_ = std::make_unique<Exact>(size);
    for (size_t i = 0; i < size; ++i) cursor_->bytes[i] = static_cast<uint8_t>(rng());
    view_.cursorImage = cursor_->bytes;
    view_.cursorImageSize = static_cast<int32_t>(size);
    view_.cursorWidth = w;
    view_.cursorHeight = h;
  }

  FrameView view_;
  Translate translate_{[this] { return view_; }};
  std::unique_ptr<Exact> pixels_;
  std::unique_ptr<Exact> cursor_;
};

struct VectorRow {
  const char* name;
  PIXEL_FORMAT format;
  uint32_t pixel;
  std::vector<uint8_t> bytes;
};
// gtest finds this by argument type and prints the row's name in failures instead of its raw
// bytes.
void PrintTo(const VectorRow& row, std::ostream* out) { *out << row.name; }

class TranslateVectors : public TranslateTest, public testing::WithParamInterface<VectorRow> {};

TEST_P(TranslateVectors, GivesTheViewersBytes) {
  const VectorRow& row = GetParam();
  NewFrame(4, 2);
  for (int i = 0; i < 8; ++i) Pixels()[i] = row.pixel;
  const Table table(translate_.BuildTable(row.format));
  ASSERT_NE(table, nullptr);
  const RectTranslator rect = translate_.RectTranslatorFor(row.format.bpp);
  Exact out(row.bytes.size() * 2);
  // The last column over both rows: the translator has to step by allocWidth in the source, yet
  // pack the two pixels side by side in a buffer with no room to spare.
  ASSERT_TRUE(rect(out.bytes, FB_RECT{3, 0, 1, 2}, table.get()));
  std::vector<uint8_t> twice = row.bytes;
  twice.insert(twice.end(), row.bytes.begin(), row.bytes.end());
  EXPECT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.size), twice);
}

const PIXEL_FORMAT kRgb565Le = Format(16, 16, false, 31, 63, 31, 11, 5, 0);
const PIXEL_FORMAT kRgb565Be = Format(16, 16, true, 31, 63, 31, 11, 5, 0);

// Red in 565 is 31 << 11 = 0xF800, stored as 00 F8 or F8 00 by byte order. In the last row red has
// a shift of 32 and vanishes, which leaves 1 << 8 | 2 and the bytes 2, 1, 0, 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, TranslateVectors,
    testing::Values(VectorRow{"White16Little", kRgb565Le, Rgb(255, 255, 255), {0xFF, 0xFF}},
                    VectorRow{"White16Big", kRgb565Be, Rgb(255, 255, 255), {0xFF, 0xFF}},
                    VectorRow{"Red16Little", kRgb565Le, Rgb(255, 0, 0), {0x00, 0xF8}},
                    VectorRow{"Red16Big", kRgb565Be, Rgb(255, 0, 0), {0xF8, 0x00}},
                    VectorRow{"Bgr233Value128", kBgr233, Rgb(128, 128, 128), {164}},
                    VectorRow{"Blue32Big",
                              Format(32, 24, true, 255, 255, 255, 16, 8, 0),
                              Rgb(0, 0, 0x12),
                              {0x00, 0x00, 0x00, 0x12}},
                    VectorRow{"ShiftOf32ContributesNothing",
                              Format(32, 24, false, 255, 255, 255, 32, 8, 0),
                              Rgb(255, 1, 2),
                              {2, 1, 0, 0}}),
    [](const testing::TestParamInfo<VectorRow>& info) { return info.param.name; });

// Depth and trueColour are drawn at random although Expected reads neither, so a translator that
// let them affect the bytes would fail. Shifts stay below bpp, but a wide maximum can still
// overlap another channel or run past the pixel.
PIXEL_FORMAT RandomFormat(std::mt19937& rng) {
  const uint8_t sizes[3] = {8, 16, 32};
  const uint8_t bpp = sizes[rng() % 3];
  if (bpp == 8 && rng() % 4 == 0) return kBgr233;
  // One draw in four is an arbitrary 16-bit maximum, which need not be a power of two less one;
  // the others are 2^n - 1 for n from 0 to 8, so 0 occurs too.
  const auto max = [&] {
    return static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 65536 : (1u << (rng() % 9)) - 1);
  };
  const auto shift = [&] { return static_cast<uint8_t>(rng() % bpp); };
  PIXEL_FORMAT f = Format(bpp, static_cast<uint8_t>(rng() % (bpp + 1)), rng() % 2 == 1, max(), max(), max(),
                          shift(), shift(), shift());
  f.trueColour = static_cast<uint8_t>(rng() % 2);
  return f;
}

std::string Describe(const PIXEL_FORMAT& f) {
  return "bpp " + std::to_string(f.bpp) + (f.bigEndian ? " big" : " little") + " max " +
         std::to_string(f.redMax) + "/" + std::to_string(f.greenMax) + "/" + std::to_string(f.blueMax) +
         " shift " + std::to_string(f.redShift) + "/" + std::to_string(f.greenShift) + "/" +
         std::to_string(f.blueShift);
}

// Random formats and pixels (noise, runs and two-colour patterns, which
// exercise the last-pixel memo), whole frames and rectangles that end at the
// allocation's right and bottom edges, against the per-pixel formula.
TEST_F(TranslateTest, RectanglesMatchThePerPixelFormula) {
  std::mt19937 rng(424242);
  for (int round = 0; round < 600; ++round) {
    const PIXEL_FORMAT format = RandomFormat(rng);
    SCOPED_TRACE(Describe(format));
    const uint16_t allocWidth = static_cast<uint16_t>(1 + rng() % 40);
    const uint16_t allocHeight = static_cast<uint16_t>(1 + rng() % 30);
    NewFrame(allocWidth, allocHeight);
    const uint32_t colours[2] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    // Three pixel styles against four rectangle kinds: 3 and 4 share no factor, so twelve rounds
    // in a row cover each pairing once.
    const int style = round % 3;
    for (size_t i = 0; i < size_t{allocWidth} * allocHeight; ++i) {
      Pixels()[i] = style == 0   ? static_cast<uint32_t>(rng())
                    : style == 1 ? colours[(i / 7) % 2]
                                 : colours[rng() % 2];
    }
    FB_RECT r;
    switch (round % 4) {
      case 0:  // the whole allocation
        r = FB_RECT{0, 0, allocWidth, allocHeight};
        break;
      case 1:  // a partial row at the right edge
        r.x = static_cast<uint16_t>(rng() % allocWidth);
        r.y = static_cast<uint16_t>(rng() % allocHeight);
        r.w = static_cast<uint16_t>(allocWidth - r.x);
        r.h = 1;
        break;
      default:  // a rectangle reaching the bottom-right corner, or anywhere
        r.x = static_cast<uint16_t>(rng() % allocWidth);
        r.y = static_cast<uint16_t>(rng() % allocHeight);
        // r.x is below allocWidth, so the remainder is at least 1 and the random width runs from 1
        // up to exactly the right edge; the height works the same way.
        r.w = static_cast<uint16_t>(round % 4 == 2 ? allocWidth - r.x : 1 + rng() % (allocWidth - r.x));
        r.h = static_cast<uint16_t>(round % 4 == 2 ? allocHeight - r.y : 1 + rng() % (allocHeight - r.y));
        break;
    }
    const Table table(translate_.BuildTable(format));
    ASSERT_NE(table, nullptr);
    const RectTranslator rect = translate_.RectTranslatorFor(format.bpp);
    ASSERT_EQ(rect.pixelBytes(), format.bpp / 8);
    const size_t bytes = size_t{r.w} * r.h * (format.bpp / 8);
    Exact out(bytes);
    ASSERT_TRUE(rect(out.bytes, r, table.get()));
    std::vector<uint8_t> expected;
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        const uint32_t p = Pixels()[size_t{allocWidth} * y + x];
        const std::vector<uint8_t> one = Expected(format, p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
        expected.insert(expected.end(), one.begin(), one.end());
      }
    }
    ASSERT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + bytes), expected)
        << r.w << "x" << r.h << " at " << r.x << "," << r.y << " of " << allocWidth << "x" << allocHeight;

    // The cursor of the same format: its pixels, then the mask unchanged.
    NewCursor(static_cast<uint16_t>(1 + rng() % 20), static_cast<uint16_t>(1 + rng() % 20), rng);
    const CursorTranslator cursor = translate_.CursorTranslatorFor(format.bpp);
    const size_t cursorBytes = TranslatedCursorBytes(format.bpp / 8, view_.cursorWidth, view_.cursorHeight);
    Exact cursorOut(cursorBytes);
    ASSERT_TRUE(cursor(cursorOut.bytes, table.get()));
    std::vector<uint8_t> expectedCursor;
    const size_t cursorPixels = size_t{view_.cursorWidth} * view_.cursorHeight;
    for (size_t i = 0; i < cursorPixels; ++i) {
      // Image bytes run blue, green, red and a fourth that is ignored, hence red from px[2].
      const uint8_t* px = view_.cursorImage + 4 * i;
      const std::vector<uint8_t> one = Expected(format, px[2], px[1], px[0]);
      expectedCursor.insert(expectedCursor.end(), one.begin(), one.end());
    }
    expectedCursor.insert(expectedCursor.end(), view_.cursorImage + 4 * cursorPixels,
                          view_.cursorImage + view_.cursorImageSize);
    ASSERT_EQ(std::vector<uint8_t>(cursorOut.bytes, cursorOut.bytes + cursorBytes), expectedCursor);
  }
}

TEST_F(TranslateTest, CopyRect32CopiesRowsPacked) {
  NewFrame(5, 4);
  // The index goes into the top and the low byte, so a copy that cleared the top byte would show.
  // With rows of 5 words, column 2 of row 2 is word 12, and the same column one row down is word
  // 17.
  for (uint32_t i = 0; i < 20; ++i) Pixels()[i] = 0x01000000u * i + i;
  const RectTranslator copy = translate_.CopyTranslator();
  EXPECT_EQ(copy.pixelBytes(), 4);
  EXPECT_FALSE(copy.needsTable());
  Exact out(3 * 2 * 4);
  ASSERT_TRUE(copy(out.bytes, FB_RECT{2, 2, 3, 2}, nullptr));
  const uint32_t* got = reinterpret_cast<const uint32_t*>(out.bytes);
  const std::vector<uint32_t> expected = {Pixels()[12], Pixels()[13], Pixels()[14],
                                          Pixels()[17], Pixels()[18], Pixels()[19]};
  EXPECT_EQ(std::vector<uint32_t>(got, got + 6), expected);
}

TEST_F(TranslateTest, TenByTwoCursorIsFollowedByFourMaskBytes) {
  std::mt19937 rng(1);
  NewCursor(10, 2, rng);
  EXPECT_EQ(TranslatedCursorBytes(2, 10, 2), 10u * 2 * 2 + 4);
  const Table table(translate_.BuildTable(kRgb565Le));
  Exact out(TranslatedCursorBytes(2, 10, 2));
  ASSERT_TRUE(translate_.CursorTranslatorFor(16)(out.bytes, table.get()));
  // The 20 pixels take 40 bytes at 16 bits and 80 in the source, so the mask starts at those
  // offsets.
  EXPECT_EQ(std::vector<uint8_t>(out.bytes + 40, out.bytes + 44),
            std::vector<uint8_t>(view_.cursorImage + 80, view_.cursorImage + 84));
}

TEST_F(TranslateTest, BppOtherThan8_16_32GetsNoTableNorTranslator) {
  for (uint8_t bpp : {0, 1, 4, 12, 24, 64, 255}) {
    PIXEL_FORMAT f = kRgb565Le;
    f.bpp = bpp;
    EXPECT_EQ(translate_.BuildTable(f), nullptr) << int{bpp};
    EXPECT_FALSE(translate_.RectTranslatorFor(bpp)) << int{bpp};
    EXPECT_FALSE(translate_.CursorTranslatorFor(bpp)) << int{bpp};
  }
}

TEST_F(TranslateTest, RefusesWhatWouldReadOutsideTheFrameOrTable) {
  NewFrame(8, 4);
  const Table table(translate_.BuildTable(kRgb565Le));
  const RectTranslator rect = translate_.RectTranslatorFor(16);
  // Large enough for the whole frame at 32 bits, so a translation that wrongly went ahead would
  // still write inside the buffer. Of the rectangles below, 1 + 8 passes column 8 and 3 + 2 passes
  // row 4.
  Exact out(8 * 4 * 4);
  EXPECT_TRUE(rect(out.bytes, FB_RECT{0, 0, 8, 4}, table.get()));
  EXPECT_FALSE(rect(out.bytes, FB_RECT{1, 0, 8, 4}, table.get())) << "past the right edge";
  EXPECT_FALSE(rect(out.bytes, FB_RECT{0, 3, 8, 2}, table.get())) << "past the bottom edge";
  EXPECT_FALSE(rect(out.bytes, FB_RECT{0, 0, 2, 2}, nullptr)) << "no table";
  EXPECT_FALSE(translate_.CopyTranslator()(out.bytes, FB_RECT{7, 0, 2, 1}, nullptr));
  EXPECT_FALSE(RectTranslator()(out.bytes, FB_RECT{0, 0, 1, 1}, table.get())) << "unbound";

  std::mt19937 rng(2);
  NewCursor(10, 2, rng);
  const CursorTranslator cursor = translate_.CursorTranslatorFor(16);
  Exact cursorOut(TranslatedCursorBytes(2, 10, 2));
  EXPECT_FALSE(cursor(cursorOut.bytes, nullptr)) << "no table";
  // The translators were obtained before view_ changes here, so the refusals show that the view is
  // checked on each call, not when the translator is made.
  view_.cursorImageSize -= 1;
  EXPECT_FALSE(cursor(cursorOut.bytes, table.get())) << "image shorter than its size";
  view_.cursorImage = nullptr;
  EXPECT_FALSE(cursor(cursorOut.bytes, table.get())) << "no image";
  view_.pixels = nullptr;
  EXPECT_FALSE(rect(out.bytes, FB_RECT{0, 0, 1, 1}, table.get())) << "no pixels";
}

// Long rows of noise in the formats viewers use (computed in vector code)
// and in formats with wide maxima (read from the table), at every length
// around the vector widths and into a destination that is not aligned for
// the viewer's pixel size, against the per-pixel formula.
struct WideRow {
  const char* name;
  PIXEL_FORMAT format;
};
void PrintTo(const WideRow& row, std::ostream* out) { *out << row.name; }

class TranslateWideRows : public TranslateTest, public testing::WithParamInterface<WideRow> {};

TEST_P(TranslateWideRows, MatchThePerPixelFormula) {
  const PIXEL_FORMAT& format = GetParam().format;
  const int bytesPerPixel = format.bpp / 8;
  std::mt19937 rng(7);
  NewFrame(600, 3);
  for (size_t i = 0; i < 600 * 3; ++i) Pixels()[i] = static_cast<uint32_t>(rng());
  const Table table(translate_.BuildTable(format));
  ASSERT_NE(table, nullptr);
  const RectTranslator rect = translate_.RectTranslatorFor(format.bpp);
  // Lengths on and next to 8, 16, 32 and 256, where a vector loop hands over to its tail. The
  // rectangle is pushed against the right edge, so on the last row a read past it leaves the
  // allocation.
  for (uint16_t width : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 255, 256, 257, 599}) {
    for (int offset : {0, 1}) {
      const FB_RECT r{static_cast<uint16_t>(600 - width), 0, width, 3};
      const size_t bytes = size_t{width} * 3 * bytesPerPixel;
      // The spare byte goes in front, which makes the start odd while the end still meets the end
      // of the block.
      Exact out(bytes + offset);
      ASSERT_TRUE(rect(out.bytes + offset, r, table.get()));
      std::vector<uint8_t> expected;
      for (int y = 0; y < 3; ++y) {
        for (int x = r.x; x < 600; ++x) {
          const uint32_t p = Pixels()[size_t{600} * y + x];
          const std::vector<uint8_t> one = Expected(format, p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
          expected.insert(expected.end(), one.begin(), one.end());
        }
      }
      ASSERT_EQ(std::vector<uint8_t>(out.bytes + offset, out.bytes + offset + bytes), expected)
          << "width " << width << " offset " << offset;
    }
  }
}

// The odd formats make channels collide or fall off: red 255 << 12 keeps just its low four bits in
// a 16-bit pixel, and a shift of 17 there or 9 in an 8-bit pixel leaves nothing. A maximum such as
// 300 is not a run of one bits, so masks cannot stand in for scaling.
INSTANTIATE_TEST_SUITE_P(
    Formats, TranslateWideRows,
    testing::Values(WideRow{"Rgb565", kRgb565Le}, WideRow{"Rgb565BigEndian", kRgb565Be},
                    WideRow{"Rgb555", Format(16, 15, false, 31, 31, 31, 10, 5, 0)},
                    WideRow{"Bgr233", kBgr233}, WideRow{"Rgb332", Format(8, 8, false, 7, 7, 3, 5, 2, 0)},
                    WideRow{"Rgb32BigEndian", Format(32, 24, true, 255, 255, 255, 0, 8, 16)},
                    WideRow{"Depth32", Format(32, 32, false, 255, 255, 255, 8, 16, 24)},
                    WideRow{"ShiftOf32", Format(32, 24, false, 255, 255, 255, 32, 8, 0)},
                    WideRow{"HighShiftsTruncated16", Format(16, 16, false, 255, 255, 255, 12, 4, 15)},
                    WideRow{"ShiftPastThePixel16", Format(16, 16, false, 31, 63, 31, 17, 5, 0)},
                    WideRow{"ShiftPastThePixel8", Format(8, 8, false, 7, 7, 3, 0, 9, 6)},
                    WideRow{"WideMaxima16", Format(16, 16, true, 1023, 300, 31, 6, 0, 11)},
                    WideRow{"WideMaxima32", Format(32, 32, false, 65535, 4095, 256, 16, 4, 0)}),
    [](const testing::TestParamInfo<WideRow>& info) { return info.param.name; });

}  // namespace
