/*
 * Recycles pictures of one current size. Take hands out a free picture or allocates one, and the
 * handle's deleter puts it back on the free list, or lets it go when the size no longer fits.
 * Size, list and count sit in a shared state that handles refer to only weakly, so a handle may
 * outlive the pool.
 */
#include "vnc_server/FrameBufferPool.h"

#include <mutex>
#include <utility>
#include <vector>

struct FrameBufferPool::State {
  std::mutex lock;
  int width = 0;   // lock
  int height = 0;  // lock
  std::vector<std::shared_ptr<PixelBuffer>> free;  // lock
  // Free pictures plus those out in handles; whoever drops one while the pool lives must lower it.
  std::size_t allocated = 0;                       // lock
};

namespace {

constexpr int kMaxSide = 0xFFFF;

}  // namespace

FrameBufferPool::FrameBufferPool() : state_(std::make_shared<State>()) {}

FrameBufferPool::~FrameBufferPool() {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->allocated -= state_->free.size();
  state_->free.clear();
}

bool FrameBufferPool::SetSize(int width, int height) {
  std::vector<std::shared_ptr<PixelBuffer>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
      // A refused size also forgets the old one: after 70000 x 100 the size is 0 x 0, the free
      // pictures are dropped below and Take returns null until a valid size is set.
      state_->width = state_->height = 0;
    } else {
      state_->width = width;
      state_->height = height;
    }
    std::vector<std::shared_ptr<PixelBuffer>> kept;
    for (auto& picture : state_->free) {
      if (picture->Width() == state_->width && picture->Height() == state_->height) {
        kept.push_back(std::move(picture));
      } else {
        dropped.push_back(std::move(picture));
      }
    }
    state_->free = std::move(kept);
    state_->allocated -= dropped.size();
    if (state_->width == 0) return false;
  }
  return true;  // the dropped pictures are freed here, outside the lock
}

PixelHandle FrameBufferPool::Take() {
  std::shared_ptr<PixelBuffer> picture;
  int width = 0;
  int height = 0;
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    width = state_->width;
    height = state_->height;
    if (width == 0) return nullptr;
    if (!state_->free.empty()) {
      picture = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  if (!picture) {
    // Runs without the lock, so SetSize may change the size meanwhile; such a picture is dropped
    // at its release instead of pooled.
    picture = PixelBuffer::AllocateShared(width, height);
    if (!picture) return nullptr;
    std::lock_guard<std::mutex> lock(state_->lock);
    ++state_->allocated;
  }
  // The handle's release gives the picture back to the pool while the pool
  // lives and the size still fits; otherwise the picture goes with it.
  std::weak_ptr<State> weak = state_;
  PixelBuffer* raw = picture.get();
  // The captured pointer owns the picture, so the deleter ignores its raw argument.
  return PixelHandle(raw, [weak, picture](PixelBuffer*) mutable {
    if (std::shared_ptr<State> state = weak.lock()) {
      std::lock_guard<std::mutex> lock(state->lock);
      if (picture->Width() == state->width && picture->Height() == state->height) {
        state->free.push_back(std::move(picture));
        return;
      }
      --state->allocated;
    }
    picture.reset();
  });
}

std::size_t FrameBufferPool::Allocated() const {
  std::lock_guard<std::mutex> lock(state_->lock);
  return state_->allocated;
}

std::size_t FrameBufferPool::Free() const {
  std::lock_guard<std::mutex> lock(state_->lock);
  return state_->free.size();
}
