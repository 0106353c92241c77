/*
 * Allocates zeroed pictures, each owning its storage through a type-erased handle, so heap and
 * shared memory are released the same way.
 */
#include "reflector/PixelBuffer.h"

#include <new>

#include "platform/SharedFrameMemory.h"

std::shared_ptr<PixelBuffer> PixelBuffer::Allocate(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  try {
    // Widening to size_t before multiplying keeps large sizes from overflowing int.
    std::shared_ptr<std::uint32_t[]> words(new (std::nothrow) std::uint32_t[std::size_t(width) * height]());
    if (!words) return nullptr;
    std::uint32_t* data = words.get();
    // data was read before this move empties words.
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, data, std::move(words)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<PixelBuffer> PixelBuffer::AllocateShared(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  try {
    // The kernel hands out shared memory zeroed.
    if (auto memory = plat::SharedFrameMemory::Create(std::size_t(width) * height * 4)) {
      auto* data = reinterpret_cast<std::uint32_t*>(memory->Data());
      return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, data, std::move(memory)));
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Reached only when no shared memory was obtained; an allocation exception returns null instead.
  return Allocate(width, height);
}
