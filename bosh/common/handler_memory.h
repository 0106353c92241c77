#pragma once
// Memory for the asynchronous operations of one chain (an object's reads,
// or its writes): asio frees an operation's memory before it calls the
// handler, so the operation the handler starts next reuses the same block
// instead of allocating. An operation that finds the block taken, or too
// small, gets its memory from the heap as usual.
//
// The block belongs to the object that owns the chain; every handler bound
// to it must keep that object alive (asio releases the memory while the
// handler still exists).
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace bosh {

class handler_memory {
 public:
  handler_memory() = default;
  handler_memory(const handler_memory&) = delete;
  handler_memory& operator=(const handler_memory&) = delete;

  void* allocate(std::size_t size) {
    if (size <= sizeof(storage_) && !in_use_.exchange(true, std::memory_order_acquire)) return &storage_;
    return ::operator new(size);
  }
  void deallocate(void* pointer) {
    if (pointer == &storage_) {
      in_use_.store(false, std::memory_order_release);
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  static constexpr std::size_t kSize = 512;
  std::aligned_storage_t<kSize, alignof(std::max_align_t)> storage_;
  std::atomic<bool> in_use_{false};
};

template <class T>
class handler_allocator {
 public:
  using value_type = T;

  explicit handler_allocator(handler_memory& memory) : memory_(&memory) {}
  template <class U>
  handler_allocator(const handler_allocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }

  template <class U>
  bool operator==(const handler_allocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }
  template <class U>
  bool operator!=(const handler_allocator<U>& other) const noexcept {
    return memory_ != other.memory_;
  }

 private:
  template <class>
  friend class handler_allocator;
  handler_memory* memory_;
};

// A handler whose operations take their memory from one block.
template <class Handler>
class memory_handler {
 public:
  using allocator_type = handler_allocator<Handler>;

  memory_handler(handler_memory& memory, Handler handler) : memory_(memory), handler_(std::move(handler)) {}

  allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  handler_memory& memory_;
  Handler handler_;
};

template <class Handler>
memory_handler<std::decay_t<Handler>> with_memory(handler_memory& memory, Handler&& handler) {
  return memory_handler<std::decay_t<Handler>>(memory, std::forward<Handler>(handler));
}

}  // namespace bosh
