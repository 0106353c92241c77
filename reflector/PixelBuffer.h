#pragma once
// PixelBuffer: one framebuffer picture, 32-bit pixels, width words per row.
//
// Pictures travel between the capture and the reflector as shared handles:
// whoever holds a handle keeps the picture alive, so no side frees what the
// other still uses. Only the producer writes a picture, before it hands it
// on.

#include <cstddef>
#include <cstdint>
#include <memory>

class PixelBuffer {
 public:
  // A zero-filled picture; empty when the size is 0 or memory is short.
  static std::shared_ptr<PixelBuffer> Allocate(int width, int height);
  // The same, in memory the X server can write into directly
  // (plat::SharedFrameMemory) when it can be had, else as Allocate.
  static std::shared_ptr<PixelBuffer> AllocateShared(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  std::uint32_t* Words() { return words_; }
  const std::uint32_t* Words() const { return words_; }
  std::size_t Bytes() const { return std::size_t(width_) * height_ * 4; }

 private:
  PixelBuffer(int width, int height, std::uint32_t* words, std::shared_ptr<void> storage)
      : width_(width), height_(height), words_(words), storage_(std::move(storage)) {}

  int width_;
  int height_;
  std::uint32_t* words_;
  std::shared_ptr<void> storage_;  // owns what words_ points into
};

using PixelHandle = std::shared_ptr<PixelBuffer>;
