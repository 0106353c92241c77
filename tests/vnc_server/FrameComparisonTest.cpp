#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vnc_server/ChangeDetection.h"
#include "vnc_server/FrameComparison.h"

namespace {

std::string Text(const ChangesList& list) {
  std::string text;
  for (const ChangedRect& r : list) {
    text += "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
            std::to_string(r.height) + ")";
  }
  return text;
}

bool Same(const ChangesList& a, const ChangesList& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const ChangedRect& p, const ChangedRect& q) {
           return p.x == q.x && p.y == q.y && p.width == q.width && p.height == q.height;
         });
}

struct Size {
  int width, height, bs;
};

// Widths that are not multiples of the block size make each band read the
// first pixels of the row below it; odd heights give a short last band.
const Size kSizes[] = {{97, 61, 16}, {250, 131, 32}, {256, 128, 32}, {1000, 707, 64}};

// The rows arrive in bands of random heights, as a grab's replies do, each
// band's bytes written only then (before, the frame holds bytes that differ
// from both frames everywhere), some rows with the server's fourth bytes:
// the comparison told after each band gives the changes of a comparison of
// the finished frame, and the frame ends clean. A row read before it
// arrived would show as a change or stay unclean.
TEST(FrameComparisonTest, FedBandByBandItGivesTheFinishedFramesChanges) {
  std::mt19937 random(20261216);
  for (const Size size : kSizes) {
    for (int round = 0; round < 24; ++round) {
      const std::size_t rowBytes = std::size_t(size.width) * 4;
      const std::size_t bytes = rowBytes * std::size_t(size.height);
      std::vector<std::uint8_t> previous(bytes);
      for (std::size_t i = 0; i < bytes; ++i)
        previous[i] = i % 4 == 3 ? 0 : static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> clean(previous);
      std::vector<plat::Rect> pixels;
      const auto flip = [&](int x, int y) {
        clean[(std::size_t(y) * size.width + x) * 4 + random() % 3] ^= 0x40;
        pixels.push_back(plat::Rect{x, y, x + 1, y + 1});
      };
      for (int i = static_cast<int>(random() % 8); i > 0; --i) {
        flip(static_cast<int>(random() % std::uint32_t(size.width)),
             static_cast<int>(random() % std::uint32_t(size.height)));
      }
      // The first pixel of a band's first row (read by the band above) and
      // a pixel of the last row.
      if (round % 3 == 0)
        flip(0, size.bs * static_cast<int>(1 + random() % std::uint32_t((size.height - 1) / size.bs)));
      if (round % 3 == 1) flip(static_cast<int>(random() % std::uint32_t(size.width)), size.height - 1);
      // Every fourth round the whole frame changes.
      if (round % 4 == 3) {
        for (std::size_t i = 0; i < bytes; i += 4) clean[i] ^= 0x01;
        pixels.assign(1, plat::Rect{0, 0, size.width, size.height});
      }
      const int rawTop = static_cast<int>(random() % std::uint32_t(size.height));
      const int rawBottom = rawTop + 1 + static_cast<int>(random() % std::uint32_t(size.height - rawTop));
      std::vector<std::uint8_t> arriving(clean);
      for (std::size_t i = std::size_t(rawTop) * rowBytes + 3; i < std::size_t(rawBottom) * rowBytes;
           i += 4) {
        arriving[i] = static_cast<std::uint8_t>(random() | 1);
      }
      const std::vector<plat::Rect>* none = nullptr;
      for (const std::vector<plat::Rect>* hint : {none, &std::as_const(pixels)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " round " +
                     std::to_string(round) + (hint != nullptr ? " with pixels" : ""));
        std::vector<std::uint8_t> finished(arriving);
        ChangesList expected;
        int blockSize = size.bs;
        const int expectedCount =
            CompareFramesClearing(finished.data(), previous.data(), size.width, size.height, blockSize,
                                  expected, rawTop, rawBottom, hint);
        std::vector<std::uint8_t> frame(bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
          const auto other = static_cast<std::uint8_t>(arriving[i] + 1);
          frame[i] = other != previous[i] ? other : static_cast<std::uint8_t>(arriving[i] + 2);
        }
        ChangesList changes;
        FrameComparison comparison(frame.data(), frame.data(), previous.data(), size.width, size.height,
                                   size.bs, changes, hint);
        comparison.MarkRaw(rawTop, rawBottom);
        for (int done = 0; done < size.height;) {
          const int rows =
              std::min(size.height - done, 1 + static_cast<int>(random() % std::uint32_t(2 * size.bs)));
          std::memcpy(&frame[std::size_t(done) * rowBytes], &arriving[std::size_t(done) * rowBytes],
                      std::size_t(rows) * rowBytes);
          done += rows;
          comparison.Advance(done);
          EXPECT_TRUE(changes.empty()) << "written before Finish";
        }
        EXPECT_EQ(comparison.Finish(changes), expectedCount);
        EXPECT_TRUE(Same(changes, expected)) << Text(changes) << " expected " << Text(expected);
        EXPECT_TRUE(frame == clean) << "rows " << rawTop << " to " << rawBottom << " not cleared";
      }
    }
  }
}

// The list already holds rectangles of an earlier comparison: the first
// band merges with them as CompareFrames does, and the block size is lowered
// to a small frame's side.
TEST(FrameComparisonTest, MergesWithWhatTheListHeldAndLowersTheBlockSize) {
  std::vector<std::uint8_t> previous(40 * 30 * 4, 0);
  std::vector<std::uint8_t> current(previous);
  current[0] = 1;
  const ChangesList held{ChangedRect{0, 0, 30, 0}};
  ChangesList expected(held);
  int blockSize = 64;
  CompareFrames(current.data(), previous.data(), 40, 30, blockSize, expected);
  ChangesList changes(held);
  FrameComparison comparison(current.data(), nullptr, previous.data(), 40, 30, 64, changes);
  EXPECT_EQ(comparison.BlockSize(), 30);
  comparison.Advance(30);
  EXPECT_TRUE(Same(changes, held));
  EXPECT_EQ(comparison.Finish(changes), 1);
  EXPECT_TRUE(Same(changes, expected)) << Text(changes) << " expected " << Text(expected);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].height, 30) << "stretched down from the held rectangle";
}

}  // namespace
