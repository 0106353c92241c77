#pragma once
// The one owner of the pictures that circulate between the capture and the
// reflector's framebuffer. The session owns the pool; a picture travels as
// a shared handle whose release returns it here, so whoever holds a handle
// keeps the picture alive and nothing is freed twice or while in use. A new
// size drops the free pictures of the old size; handles of the old size
// still out are freed when their last holder lets go. Pictures lie in
// shared memory where the system allows it, so the X server grabs straight
// into them.
//
// Threads: any; the free list is locked.

#include <cstddef>
#include <memory>

#include "reflector/PixelBuffer.h"

class FrameBufferPool {
 public:
  FrameBufferPool();
  ~FrameBufferPool();
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // Pictures of this size from now on; false for a size of 0 or beyond
  // 65535 in either direction.
  bool SetSize(int width, int height);
  // A picture of the current size (its pixels are whatever it held last);
  // empty without a size or when memory is short.
  PixelHandle Take();

  // Pictures allocated and not yet freed, in the pool or out.
  std::size_t Allocated() const;
  // Pictures waiting in the pool.
  std::size_t Free() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
