/*
 * Reduces changed blocks to fewer rectangles in two steps: touching blocks of a band are joined
 * sideways, then bands are joined downwards where their left and right edges agree. The two
 * compare functions hand the frames to a FrameComparison and return the result of its Finish.
 */
#include "vnc_server/ChangeDetection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "vnc_server/FrameComparison.h"

namespace {

// Rectangles of the last column or band reach past the frame; their sums
// stay within 16 bits.
std::uint16_t Side16(long long value) { return static_cast<std::uint16_t>(std::min<long long>(value, 65535)); }

}  // namespace

void AddBlockToBand(ChangesList& band, const ChangedRect& b) {
  if (!band.empty()) {
    ChangedRect& last = band.back();
    // Only the last rectangle is examined, so blocks must arrive from left to right and belong to
    // one band. Blocks 16 wide at x 0 and 16 become one 32 wide; the next at 48 starts a new
    // rectangle.
    if (int{last.x} + last.width == b.x) {
      last.width = Side16(static_cast<long long>(b.x) + b.width - last.x);
      return;
    }
  }
  band.push_back(b);
}

void MergeBandIntoChanges(ChangesList& changes, const ChangesList& band) {
  if (changes.empty()) {
    changes.insert(changes.end(), band.begin(), band.end());
    return;
  }
  for (const ChangedRect& p : band) {
    bool merged = false;
    for (std::size_t i = changes.size(); i-- > 0;) {
      ChangedRect& c = changes[i];
      // The search runs backwards over the rectangles that end where this band begins and stops at
      // the first that does not, sparing a scan of the whole list.
      if (int{c.y} + c.height != p.y) break;
      if (c.x == p.x && int{c.x} + c.width == int{p.x} + p.width) {
        // A rectangle at y 0 with height 16, met by one at y 16 with height 16, grows to 16 + 16 -
        // 0 = 32.
        c.height = Side16(static_cast<long long>(p.y) + p.height - c.y);
        merged = true;
        break;
      }
    }
    if (!merged) changes.push_back(p);
  }
}

int CompareFrames(const std::uint8_t* current, const std::uint8_t* previous, int width, int height,
                  int& blockSize, ChangesList& changes, const std::vector<plat::Rect>* mayDiffer) {
  FrameComparison comparison(current, nullptr, previous, width, height, blockSize, changes, mayDiffer);
  // The caller's block size is an input to the constructor above and is replaced here by the one
  // the comparison reports.
  blockSize = comparison.BlockSize();
  return comparison.Finish(changes);
}

int CompareFramesClearing(std::uint8_t* current, const std::uint8_t* previous, int width, int height,
                          int& blockSize, ChangesList& changes, int clearTop, int clearBottom,
                          const std::vector<plat::Rect>* mayDiffer) {
  FrameComparison comparison(current, current, previous, width, height, blockSize, changes, mayDiffer);
  comparison.MarkRaw(clearTop, clearBottom);
  blockSize = comparison.BlockSize();
  return comparison.Finish(changes);
}
