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

  int Width() const { return width_; }
  int Height() const { return height_; }
  std::uint32_t* Words() { return words_.get(); }
  const std::uint32_t* Words() const { return words_.get(); }
  std::size_t Bytes() const { return std::size_t(width_) * height_ * 4; }

 private:
  PixelBuffer(int width, int height, std::unique_ptr<std::uint32_t[]> words)
      : width_(width), height_(height), words_(std::move(words)) {}

  int width_;
  int height_;
  std::unique_ptr<std::uint32_t[]> words_;
};

using PixelHandle = std::shared_ptr<PixelBuffer>;
