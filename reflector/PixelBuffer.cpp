#include "reflector/PixelBuffer.h"

#include <new>

std::shared_ptr<PixelBuffer> PixelBuffer::Allocate(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<std::uint32_t[]> words(new (std::nothrow) std::uint32_t[std::size_t(width) * height]());
  if (!words) return nullptr;
  try {
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, std::move(words)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
