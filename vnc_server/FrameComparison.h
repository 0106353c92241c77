#pragma once
// The comparison of CompareFrames (ChangeDetection.h) run band by band as
// the current frame's rows arrive, so that it can overlap the grab that
// writes them: each band of blocks is compared as soon as every row it reads
// is there. Its result is that of CompareFrames on the finished frame. One
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Rect.h"
#include "vnc_server/IDesktopCapture.h"

class FrameComparison {
 public:
  // current and previous: width x height pixels each. clearable: current
  // itself when rows marked raw (MarkRaw) are to have their fourth bytes
  // cleared in the pass, else null. The block size is lowered to the width,
  // then the height, when above. mayDiffer, when given (frame pixels),
  // says that every pixel outside its rectangles is equal in both frames;
  // it must stay unchanged until Finish. changes: what the result is
  // appended to (it is read for the merge but written only by Finish).
  FrameComparison(const std::uint8_t* current, std::uint8_t* clearable, const std::uint8_t* previous,
                  int width, int height, int blockSize, const ChangesList& changes,
                  const std::vector<plat::Rect>* mayDiffer = nullptr);

  // Rows top to bottom (not included) still carry the server's fourth
  // bytes; to be told before the rows are passed to Advance.
  void MarkRaw(int top, int bottom);
  // The frame's first rows rows are final: compares every band that reads
  // nothing below them.
  void Advance(int rows);
  // Compares what is left, appends the changed rectangles to changes and
  // returns the number of changed blocks.
  int Finish(ChangesList& changes);

  // The block size after lowering.
  int BlockSize() const { return bs_; }

 private:
  void CompareBand(int y);
  void CompareRows(int y, int rows, bool onlyWanted);

  const std::uint8_t* current_;
  std::uint8_t* clearable_;
  const std::uint8_t* previous_;
  int width_;
  int height_;
  int bs_;
  const std::vector<plat::Rect>* mayDiffer_;
  ChangesList found_;
  int clearTop_ = 0;
  int clearBottom_ = 0;
  // The next band's top row.
  int next_ = 0;
  int changed_ = 0;
  bool valid_ = false;
  std::size_t total_ = 0;
  std::size_t rowBytes_ = 0;
  std::size_t blockBytes_ = 0;
  std::size_t columns_ = 0;
  std::size_t lastBlockX_ = 0;
  // How many pixels of the next row the last block of a row reads.
  int runOn_ = 0;
  ChangesList band_;
  std::vector<char> marked_;
  // The blocks that may differ, one flag per column of the band.
  std::vector<char> wanted_;
};
