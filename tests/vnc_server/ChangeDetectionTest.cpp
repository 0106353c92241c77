/*
 * Compares pairs of four-byte-per-pixel frames block by block and checks the resulting rectangles,
 * the number of changed blocks and the block size kept for later calls. Hand-written cases pin
 * down how blocks join within a band and merge with the bands above. Randomised frames are then
 * checked against a plain reference comparison, with and without hints naming the areas that may
 * differ, and with rows whose fourth bytes must be cleared. The block size is passed by reference
 * and can be lowered by a call, so tests reset it unless the lowering itself is under test.
 */
#include "vnc_server/ChangeDetection.h"

#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

bool operator==(const ChangedRect& a, const ChangedRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

struct Pixel {
  int x;
  int y;
};

// The order of the expected rectangles matters, since results are compared index by index. The
// count refers to blocks before joining, so four blocks may end up as one rectangle.
struct Case {
  const char* name;
  int width;
  int height;
  int blockSize;
  std::vector<Pixel> changed;
  std::vector<ChangedRect> expected;
  int blocks;          // changed blocks counted
  int blockSizeAfter;  // the block size kept for later comparisons
};

// Case names in test output, not byte dumps.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

std::string Text(const ChangedRect& r) {
  return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height) + ")";
}

class CompareFramesTest : public ::testing::TestWithParam<Case> {};

TEST_P(CompareFramesTest, ReportsTheChangedBlocksJoinedAndMerged) {
  const Case& c = GetParam();
  const std::size_t bytes = std::size_t(c.width) * c.height * 4;
  std::vector<std::uint8_t> previous(bytes, 0x40);
  std::vector<std::uint8_t> current(previous);
  // Flipping one bit in the pixel's second byte is a minimal difference. Listing a pixel twice
  // would flip it back, so a case must name each pixel once.
  for (const Pixel& p : c.changed) current[(std::size_t(p.y) * c.width + p.x) * 4 + 1] ^= 0x01;
  int blockSize = c.blockSize;
  ChangesList changes;
  EXPECT_EQ(CompareFrames(current.data(), previous.data(), c.width, c.height, blockSize, changes), c.blocks);
  // This has to stop the test on a mismatch, because the loop below indexes both lists with the
  // same i.
  ASSERT_EQ(changes.size(), c.expected.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_TRUE(changes[i] == c.expected[i])
        << "rectangle " << i << ": " << Text(changes[i]) << " expected " << Text(c.expected[i]);
  }
  EXPECT_EQ(blockSize, c.blockSizeAfter);
}

// Blocks by their top left corner; the changed pixel sits inside.
Pixel In(int x, int y) { return Pixel{x + 5, y + 7}; }

// For 1000x700, pixel (999, 699) lies in block column 15 and row 10, hence (960, 640), and the
// full 64 is reported although the frame ends sooner. At width 100 the block at x = 64 has 36
// pixels left in its row and reads 28 from the next, so pixel (0, 1) marks both blocks. Bands
// merge when x and width match and the edges touch. Once a rectangle of the current band has been
// appended, later ones no longer look behind it, which keeps (128, 64) separate from (128, 0).
INSTANTIATE_TEST_SUITE_P(
    Frames, CompareFramesTest,
    ::testing::Values(
        Case{"IdenticalFramesGiveNothing", 256, 256, 64, {}, {}, 0, 64},
        Case{"TheLastBlockReachesPastTheFrame", 1000, 700, 64, {{999, 699}}, {{960, 640, 64, 64}}, 1, 64},
        Case{"TheLastShortBlockOfARowRunsOnIntoTheNext", 100, 100, 64, {{0, 1}}, {{0, 0, 128, 64}}, 2, 64},
        Case{"ASmallAreaLowersTheBlockSize", 40, 30, 64, {{39, 29}}, {{30, 0, 30, 30}}, 1, 30},
        Case{"ANarrowAreaLowersItToTheWidth", 20, 100, 64, {{0, 99}}, {{0, 80, 20, 20}}, 1, 20},
        Case{"NeighboursInTwoBandsBecomeOneRectangle",
             256, 256, 64, {In(0, 0), In(64, 0), In(0, 64), In(64, 64)}, {{0, 0, 128, 128}}, 4, 64},
        Case{"BandsOfOtherEdgesStayApart",
             256, 256, 64, {In(0, 0), In(64, 0), In(0, 64)}, {{0, 0, 128, 64}, {0, 64, 64, 64}}, 3, 64},
        Case{"ARectangleAppendedInABandEndsTheScan",
             256, 256, 64, {In(128, 0), In(0, 64), In(128, 64)},
             {{128, 0, 64, 64}, {0, 64, 64, 64}, {128, 64, 64, 64}}, 3, 64},
        Case{"ARunOfBandsStretchesOneRectangle",
             128, 256, 64, {In(64, 0), In(64, 64), In(64, 128), In(64, 192)}, {{64, 0, 64, 256}}, 4, 64},
        Case{"ARectangleFurtherBackIsFoundOverOthersEndingThere", 512, 128, 64,
             {In(0, 0), In(128, 0), In(256, 0), In(384, 0), In(0, 64), In(256, 64)},
             {{0, 0, 64, 128}, {128, 0, 64, 64}, {256, 0, 64, 128}, {384, 0, 64, 64}},
             6, 64}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Every block compared on its own, row by row, as the comparison is defined
// (the last block of a row running on into the next row).
int ReferenceCompare(const std::vector<std::uint8_t>& current, const std::vector<std::uint8_t>& previous, int width,
                     int height, int bs, ChangesList& changes) {
  const std::size_t total = current.size();
  const std::size_t rowBytes = std::size_t(width) * 4;
  int changed = 0;
  for (int y = 0; y < height; y += bs) {
    ChangesList band;
    for (int x = 0; x < width; x += bs) {
      // The last band may be shorter than a block: at height 130 with blocks of 32, the band at y
      // = 128 has 2 rows.
      for (int row = 0; row < std::min(bs, height - y); ++row) {
        const std::size_t offset = std::size_t(y + row) * rowBytes + std::size_t(x) * 4;
        // The last row has no next row to run on into, so the length is cut at the end of the
        // buffer. At width 100, the block at x = 64 has 144 bytes left there instead of 256.
        const std::size_t n = std::min(std::size_t(bs) * 4, total - offset);
        if (std::memcmp(&current[offset], &previous[offset], n) != 0) {
          // Joining and merging use the same functions as the code under test, so this reference
          // checks independently which blocks changed, not how they are combined.
          AddBlockToBand(band, ChangedRect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                           static_cast<std::uint16_t>(bs), static_cast<std::uint16_t>(bs)});
          ++changed;
          // One differing row is enough; going on would count and add the same block again.
          break;
        }
      }
    }
    MergeBandIntoChanges(changes, band);
  }
  return changed;
}

// Frames of the random comparisons: widths that are and are not multiples of
// the block size, so the run-on of a row's last block into the next row is
// exercised.
struct RandomSize {
  int width, height, bs;
};
// The first size divides evenly. The others leave a short last block: 250 leaves 26 of 32 pixels,
// so 6 come from the next row; 1000 leaves 40 of 64, and 97 leaves a single pixel of 16. No size
// is smaller than its block, so the block size is not lowered.
const RandomSize kRandomSizes[] = {{256, 128, 32}, {250, 130, 32}, {1000, 700, 64}, {97, 61, 16}};

// With or without the rectangles that may differ: the flipped pixels alone,
// or wider boxes around them.
TEST(CompareFramesTest, AgreesWithBlockByBlockComparisonOnRandomChanges) {
  // A fixed seed gives the same frames on every run, so a failing round can be repeated.
  std::mt19937 random(20261214);
  for (const RandomSize size : kRandomSizes) {
    for (int round = 0; round < 20; ++round) {
      const std::size_t bytes = std::size_t(size.width) * size.height * 4;
      std::vector<std::uint8_t> previous(bytes);
      for (auto& b : previous) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> current(previous);
      // Between 0 and 11 flips, so identical frames occur too; their hint is then an empty list,
      // which is not the same as passing no hint.
      const int flips = static_cast<int>(random() % 12);
      std::vector<plat::Rect> pixels;
      std::vector<plat::Rect> boxes;
      for (int i = 0; i < flips; ++i) {
        const std::size_t at = random() % bytes;
        current[at] ^= 0x80;
        // Dividing by 4 turns the byte offset into a pixel index. At width 250, byte 2010 is pixel
        // 502, which is column 2 of row 2.
        const int x = static_cast<int>(at / 4 % std::size_t(size.width));
        const int y = static_cast<int>(at / 4 / std::size_t(size.width));
        pixels.push_back(plat::Rect{x, y, x + 1, y + 1});
        const int grow = static_cast<int>(random() % 40);
        // Boxes may reach outside the frame: a pixel at x = 5 grown by 20 starts at -15. The
        // comparison has to cope with such edges and still give the same result.
        boxes.push_back(plat::Rect{x - grow, y - grow, x + 1 + grow, y + 1 + grow});
      }
      ChangesList expected;
      const int expectedCount = ReferenceCompare(current, previous, size.width, size.height, size.bs, expected);
      // The null needs this type because the braced list in the loop deduces a single element
      // type; a bare nullptr next to the pointers would not compile.
      const std::vector<plat::Rect>* none = nullptr;
      for (const std::vector<plat::Rect>* hint : {none, &std::as_const(pixels), &std::as_const(boxes)}) {
        ChangesList got;
        int blockSize = size.bs;
        EXPECT_EQ(CompareFrames(current.data(), previous.data(), size.width, size.height, blockSize, got, hint),
                  expectedCount);
        ASSERT_EQ(got.size(), expected.size())
            << size.width << "x" << size.height << " round " << round << (hint ? " with rectangles" : "");
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_TRUE(got[i] == expected[i]) << Text(got[i]) << " expected " << Text(expected[i]);
        }
      }
    }
  }
}

// Frames whose rows clearTop to clearBottom came with the server's fourth
// bytes: the changes are those of the clean frame, and the frame is clean
// afterwards. Raw rows that start a band matter most: the band above reads
// their first pixels through the run-on of its last block.
TEST(CompareFramesTest, ClearingTheFourthBytesGivesTheCleanFramesChanges) {
  std::mt19937 random(20261215);
  for (const RandomSize size : kRandomSizes) {
    for (int round = 0; round < 20; ++round) {
      const std::size_t bytes = std::size_t(size.width) * size.height * 4;
      std::vector<std::uint8_t> previous(bytes);
      // The fourth bytes start at zero because that is the state the clearing comparison must
      // leave behind.
      for (std::size_t i = 0; i < bytes; ++i) previous[i] = i % 4 == 3 ? 0 : static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> clean(previous);
      const int flips = static_cast<int>(random() % 12);
      std::vector<plat::Rect> pixels;
      for (int i = 0; i < flips; ++i) {
        // A random pixel plus an offset of 0 to 2 keeps the flip out of the fourth byte, so the
        // clean frame stays clean.
        const std::size_t at = random() % (bytes / 4) * 4 + random() % 3;
        clean[at] ^= 0x80;
        const int x = static_cast<int>(at / 4 % std::size_t(size.width));
        const int y = static_cast<int>(at / 4 / std::size_t(size.width));
        pixels.push_back(plat::Rect{x, y, x + 1, y + 1});
      }
      // Every other round the raw rows start on a band.
      int top = static_cast<int>(random() % std::uint32_t(size.height));
      // Rounding down puts the start on a band edge: with blocks of 32, row 77 becomes 64.
      if (round % 2 == 0) top -= top % size.bs;
      // The bottom is exclusive and lies between top + 1 and the height, so at least one row is
      // raw and none is past the frame.
      const int bottom = top + 1 + static_cast<int>(random() % std::uint32_t(size.height - top));
      ChangesList expected;
      const int expectedCount = ReferenceCompare(clean, previous, size.width, size.height, size.bs, expected);
      const std::vector<plat::Rect>* none = nullptr;
      for (const std::vector<plat::Rect>* hint : {none, &std::as_const(pixels)}) {
        // The comparison writes to its current frame, so each hint needs its own raw copy.
        std::vector<std::uint8_t> raw(clean);
        for (std::size_t i = std::size_t(top) * size.width * 4 + 3; i < std::size_t(bottom) * size.width * 4; i += 4) {
          // Setting the lowest bit makes the byte nonzero, so one that was not cleared cannot pass
          // unnoticed.
          raw[i] = static_cast<std::uint8_t>(random() | 1);
        }
        ChangesList got;
        int blockSize = size.bs;
        EXPECT_EQ(CompareFramesClearing(raw.data(), previous.data(), size.width, size.height, blockSize, got, top,
                                        bottom, hint),
                  expectedCount);
        // The hint names just the flipped pixels, so this also shows that raw rows outside it are
        // cleared.
        EXPECT_TRUE(raw == clean) << "rows " << top << " to " << bottom << " not cleared";
        ASSERT_EQ(got.size(), expected.size()) << size.width << "x" << size.height << " round " << round
                                               << " rows " << top << " to " << bottom << (hint ? " with pixels" : "");
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_TRUE(got[i] == expected[i]) << Text(got[i]) << " expected " << Text(expected[i]);
        }
      }
    }
  }
}

// A band's last block runs on into the first row of the next band, so a
// rectangle holding only that row's first pixel still marks it.
TEST(CompareFramesTest, ARectangleHintReachesTheBandAboveThroughTheRunOn) {
  std::vector<std::uint8_t> previous(100 * 130 * 4, 0x40);
  std::vector<std::uint8_t> current(previous);
  // The pixel at (0, 64) has index 6400. In row 63 the block at x = 64 starts at index 6364 and
  // reads 64 pixels, up to 6427, so it sees the change as well. The two blocks differ in x and
  // stay separate rectangles.
  current[(std::size_t(64) * 100 + 0) * 4] ^= 0x01;
  const std::vector<plat::Rect> hint{plat::Rect{0, 64, 1, 65}};
  int blockSize = 64;
  ChangesList changes;
  EXPECT_EQ(CompareFrames(current.data(), previous.data(), 100, 130, blockSize, changes, &hint), 2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0] == (ChangedRect{64, 0, 64, 64})) << Text(changes[0]);
  EXPECT_TRUE(changes[1] == (ChangedRect{0, 64, 64, 64})) << Text(changes[1]);
}

TEST(CompareFramesTest, ALoweredBlockSizeStaysForALargerFrame) {
  int blockSize = 64;
  std::vector<std::uint8_t> small(40 * 30 * 4, 0);
  ChangesList changes;
  // Passing the same buffer twice shows that the size is lowered even when nothing changed.
  CompareFrames(small.data(), small.data(), 40, 30, blockSize, changes);
  ASSERT_EQ(blockSize, 30);
  std::vector<std::uint8_t> previous(1920 * 1080 * 4, 0);
  std::vector<std::uint8_t> current(previous);
  current[(std::size_t(1000) * 1920 + 1000) * 4] = 1;
  // The block size of 30 carries over, so pixel 1000 falls in block 33, which starts at 990;
  // blocks of 64 would have given 960.
  CompareFrames(current.data(), previous.data(), 1920, 1080, blockSize, changes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].x, 990);
  EXPECT_EQ(changes[0].y, 990);
  EXPECT_EQ(changes[0].width, 30);
}

TEST(CompareFramesTest, AnEmptyFrameOrBlockSizeComparesNothing) {
  std::vector<std::uint8_t> frame(16, 0);
  ChangesList changes;
  int blockSize = 0;
  EXPECT_EQ(CompareFrames(frame.data(), frame.data(), 2, 2, blockSize, changes), 0);
  blockSize = 64;
  EXPECT_EQ(CompareFrames(frame.data(), frame.data(), 0, 2, blockSize, changes), 0);
  EXPECT_TRUE(changes.empty());
}

}  // namespace
