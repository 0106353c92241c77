#include "vnc_server/ChangeDetection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/ScreenGrabber.h"

namespace {

// Rectangles of the last column or band reach past the frame; their sums
// stay within 16 bits.
std::uint16_t Side16(long long value) { return static_cast<std::uint16_t>(std::min<long long>(value, 65535)); }

// Clears the fourth bytes of current[0, n) and tells whether it then equals
// previous: a piece at a time, compared while it is still in the cache, and
// previous is no longer read after the first difference.
bool ClearedEqual(std::uint8_t* current, const std::uint8_t* previous, std::size_t n) {
  constexpr std::size_t kPiece = 4096;
  for (std::size_t i = 0; i < n; i += kPiece) {
    const std::size_t length = std::min(kPiece, n - i);
    plat::ClearFourthBytes(current + i, length);
    if (std::memcmp(current + i, previous + i, length) != 0) {
      plat::ClearFourthBytes(current + i + length, n - i - length);
      return false;
    }
  }
  return true;
}

}  // namespace

void AddBlockToBand(ChangesList& band, const ChangedRect& b) {
  if (!band.empty()) {
    ChangedRect& last = band.back();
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
      if (int{c.y} + c.height != p.y) break;
      if (c.x == p.x && int{c.x} + c.width == int{p.x} + p.width) {
        c.height = Side16(static_cast<long long>(p.y) + p.height - c.y);
        merged = true;
        break;
      }
    }
    if (!merged) changes.push_back(p);
  }
}

namespace {

// clearable: current itself when the fourth bytes of its rows clearTop to
// clearBottom are to be cleared in the pass, else null.
int Compare(const std::uint8_t* current, std::uint8_t* clearable, const std::uint8_t* previous, int width,
            int height, int& blockSize, ChangesList& changes, const std::vector<plat::Rect>* mayDiffer,
            int clearTop, int clearBottom) {
  if (width < blockSize) blockSize = width;
  if (height < blockSize) blockSize = height;
  if (width <= 0 || height <= 0 || blockSize <= 0 || current == nullptr || previous == nullptr) return 0;
  const int bs = blockSize;
  const std::size_t total = std::size_t(width) * std::size_t(height) * 4;
  const std::size_t rowBytes = std::size_t(width) * 4;
  const std::size_t blockBytes = std::size_t(bs) * 4;
  const std::size_t columns = std::size_t((width + bs - 1) / bs);
  int changed = 0;
  ChangesList band;
  band.reserve(columns + 1);
  std::vector<char> marked(columns);
  // The blocks that may differ, one flag per column of the band.
  std::vector<char> wanted(columns);
  const std::size_t lastBlockX = (columns - 1) * std::size_t(bs);
  // The last block of a row runs on into this many pixels of the next row.
  const int runOn = static_cast<int>(lastBlockX) + bs - width;
  // Row by row, so that unchanged rows cost one memcmp each; a block is
  // changed when any of its rows differs.
  const auto compareRows = [&](int y, int rows, const std::vector<char>* only) {
    for (int row = 0; row < rows; ++row) {
      const std::size_t rowStart = std::size_t(y + row) * rowBytes;
      if (only == nullptr) {
        const std::size_t rowEnd = std::min(total, rowStart + lastBlockX * 4 + blockBytes);
        if (std::memcmp(current + rowStart, previous + rowStart, rowEnd - rowStart) == 0) continue;
      }
      std::size_t block = 0;
      for (int x = 0; x < width; x += bs, ++block) {
        if (marked[block] || (only != nullptr && !(*only)[block])) continue;
        const std::size_t offset = rowStart + std::size_t(x) * 4;
        const std::size_t n = std::min(blockBytes, total - offset);
        if (std::memcmp(current + offset, previous + offset, n) != 0) marked[block] = 1;
      }
    }
  };
  for (int y = 0; y < height; y += bs) {
    band.clear();
    const int rows = std::min(bs, height - y);
    std::fill(marked.begin(), marked.end(), char{0});
    // The band's span, its last block running on into the next row.
    const std::size_t spanStart = std::size_t(y) * rowBytes;
    const std::size_t spanEnd = std::min(total, std::size_t(y + rows - 1) * rowBytes + lastBlockX * 4 + blockBytes);
    // Cleared before anything of it is compared, the run-on row included.
    const bool clear = clearable != nullptr && y < clearBottom && y + rows + 1 > clearTop;
    bool whole = mayDiffer == nullptr;
    if (!whole) {
      std::fill(wanted.begin(), wanted.end(), char{0});
      bool any = false;
      for (const plat::Rect& r : *mayDiffer) {
        const int left = std::max(r.left, 0);
        const int right = std::min<std::int64_t>(r.right, width);
        if (right <= left || r.bottom <= y) continue;
        if (r.top < y + rows) {
          for (int block = left / bs; block <= (right - 1) / bs; ++block) wanted[std::size_t(block)] = 1;
          any = true;
        }
        // A difference in the first pixels of a row, the band's first row
        // below included, shows in the last block of the row above.
        if (runOn > 0 && left < runOn && r.top <= y + rows) {
          wanted[columns - 1] = 1;
          any = true;
        }
      }
      // Every block of the band wanted: the span is read as a whole.
      whole = any && std::all_of(wanted.begin(), wanted.end(), [](char w) { return w != 0; });
      if (!whole) {
        if (clear) plat::ClearFourthBytes(clearable + spanStart, spanEnd - spanStart);
        if (!any) continue;
        compareRows(y, rows, &wanted);
      }
    }
    if (whole) {
      // The blocks of a band compare one contiguous span of bytes (the last
      // block of a row runs on into the next row); an unchanged span needs
      // no block-wise look, which makes an unchanged frame cost one memcmp.
      const bool equal = clear ? ClearedEqual(clearable + spanStart, previous + spanStart, spanEnd - spanStart)
                               : std::memcmp(current + spanStart, previous + spanStart, spanEnd - spanStart) == 0;
      if (equal) continue;
      compareRows(y, rows, nullptr);
    }
    std::size_t block = 0;
    for (int x = 0; x < width; x += bs, ++block) {
      if (!marked[block]) continue;
      AddBlockToBand(band, ChangedRect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                       static_cast<std::uint16_t>(bs), static_cast<std::uint16_t>(bs)});
      ++changed;
    }
    MergeBandIntoChanges(changes, band);
  }
  return changed;
}

}  // namespace

int CompareFrames(const std::uint8_t* current, const std::uint8_t* previous, int width, int height,
                  int& blockSize, ChangesList& changes, const std::vector<plat::Rect>* mayDiffer) {
  return Compare(current, nullptr, previous, width, height, blockSize, changes, mayDiffer, 0, 0);
}

int CompareFramesClearing(std::uint8_t* current, const std::uint8_t* previous, int width, int height,
                          int& blockSize, ChangesList& changes, int clearTop, int clearBottom,
                          const std::vector<plat::Rect>* mayDiffer) {
  return Compare(current, current, previous, width, height, blockSize, changes, mayDiffer, clearTop, clearBottom);
}
