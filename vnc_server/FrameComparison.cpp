#include "vnc_server/FrameComparison.h"

#include <algorithm>
#include <cstring>

#include "platform/ScreenGrabber.h"
#include "vnc_server/ChangeDetection.h"

namespace {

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

FrameComparison::FrameComparison(const std::uint8_t* current, std::uint8_t* clearable,
                                 const std::uint8_t* previous, int width, int height, int blockSize,
                                 const ChangesList& changes, const std::vector<plat::Rect>* mayDiffer)
    : current_(current),
      clearable_(clearable),
      previous_(previous),
      width_(width),
      height_(height),
      bs_(blockSize),
      mayDiffer_(mayDiffer),
      found_(changes) {
  if (width < bs_) bs_ = width;
  if (height < bs_) bs_ = height;
  valid_ = width > 0 && height > 0 && bs_ > 0 && current != nullptr && previous != nullptr;
  if (!valid_) return;
  total_ = std::size_t(width) * std::size_t(height) * 4;
  rowBytes_ = std::size_t(width) * 4;
  blockBytes_ = std::size_t(bs_) * 4;
  columns_ = std::size_t((width + bs_ - 1) / bs_);
  lastBlockX_ = (columns_ - 1) * std::size_t(bs_);
  runOn_ = static_cast<int>(lastBlockX_) + bs_ - width;
  band_.reserve(columns_ + 1);
  marked_.resize(columns_);
  wanted_.resize(columns_);
}

void FrameComparison::MarkRaw(int top, int bottom) {
  if (bottom <= top) return;
  clearTop_ = clearBottom_ > clearTop_ ? std::min(clearTop_, top) : top;
  clearBottom_ = std::max(clearBottom_, bottom);
}

void FrameComparison::Advance(int rows) {
  if (!valid_) return;
  while (next_ < height_) {
    const int bottom = std::min(next_ + bs_, height_);
    // The last block of the band's last row reads on into the next row.
    const int needed = bottom < height_ && runOn_ > 0 ? bottom + 1 : bottom;
    if (needed > rows) return;
    CompareBand(next_);
    next_ = bottom;
  }
}

int FrameComparison::Finish(ChangesList& changes) {
  Advance(height_);
  changes.swap(found_);
  found_.clear();
  return changed_;
}

// Row by row, so that unchanged rows cost one memcmp each; a block is
// changed when any of its rows differs.
void FrameComparison::CompareRows(int y, int rows, bool onlyWanted) {
  for (int row = 0; row < rows; ++row) {
    const std::size_t rowStart = std::size_t(y + row) * rowBytes_;
    if (!onlyWanted) {
      const std::size_t rowEnd = std::min(total_, rowStart + lastBlockX_ * 4 + blockBytes_);
      if (std::memcmp(current_ + rowStart, previous_ + rowStart, rowEnd - rowStart) == 0) continue;
    }
    std::size_t block = 0;
    for (int x = 0; x < width_; x += bs_, ++block) {
      if (marked_[block] || (onlyWanted && !wanted_[block])) continue;
      const std::size_t offset = rowStart + std::size_t(x) * 4;
      const std::size_t n = std::min(blockBytes_, total_ - offset);
      if (std::memcmp(current_ + offset, previous_ + offset, n) != 0) marked_[block] = 1;
    }
  }
}

void FrameComparison::CompareBand(int y) {
  band_.clear();
  const int rows = std::min(bs_, height_ - y);
  std::fill(marked_.begin(), marked_.end(), char{0});
  // The band's span, its last block running on into the next row.
  const std::size_t spanStart = std::size_t(y) * rowBytes_;
  const std::size_t spanEnd =
      std::min(total_, std::size_t(y + rows - 1) * rowBytes_ + lastBlockX_ * 4 + blockBytes_);
  // Cleared before anything of it is compared, the run-on row included.
  const bool clear = clearable_ != nullptr && y < clearBottom_ && y + rows + 1 > clearTop_;
  bool whole = mayDiffer_ == nullptr;
  if (!whole) {
    std::fill(wanted_.begin(), wanted_.end(), char{0});
    bool any = false;
    for (const plat::Rect& r : *mayDiffer_) {
      const int left = std::max(r.left, 0);
      const int right = static_cast<int>(std::min<std::int64_t>(r.right, width_));
      if (right <= left || r.bottom <= y) continue;
      if (r.top < y + rows) {
        for (int block = left / bs_; block <= (right - 1) / bs_; ++block) wanted_[std::size_t(block)] = 1;
        any = true;
      }
      // A difference in the first pixels of a row, the band's first row
      // below included, shows in the last block of the row above.
      if (runOn_ > 0 && left < runOn_ && r.top <= y + rows) {
        wanted_[columns_ - 1] = 1;
        any = true;
      }
    }
    // Every block of the band wanted: the span is read as a whole.
    whole = any && std::all_of(wanted_.begin(), wanted_.end(), [](char w) { return w != 0; });
    if (!whole) {
      if (clear) plat::ClearFourthBytes(clearable_ + spanStart, spanEnd - spanStart);
      if (!any) return;
      CompareRows(y, rows, true);
    }
  }
  if (whole) {
    // The blocks of a band compare one contiguous span of bytes (the last
    // block of a row runs on into the next row); an unchanged span needs
    // no block-wise look, which makes an unchanged frame cost one memcmp.
    const bool equal =
        clear ? ClearedEqual(clearable_ + spanStart, previous_ + spanStart, spanEnd - spanStart)
              : std::memcmp(current_ + spanStart, previous_ + spanStart, spanEnd - spanStart) == 0;
    if (equal) return;
    CompareRows(y, rows, false);
  }
  std::size_t block = 0;
  for (int x = 0; x < width_; x += bs_, ++block) {
    if (!marked_[block]) continue;
    AddBlockToBand(band_, ChangedRect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                      static_cast<std::uint16_t>(bs_), static_cast<std::uint16_t>(bs_)});
    ++changed_;
  }
  MergeBandIntoChanges(found_, band_);
}
