#pragma once
// Items added from any thread, in order, and a wait for the list to reach a
// state, bounded by the hang limit.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "support/HangLimit.h"

namespace testsupport {

template <typename T>
class WaitableList {
 public:
  // Notifies under the lock: a waiter that sees the item may end the list at
  // once, so nothing of it may be touched after the unlock.
  void Add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::vector<T> Items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Whether holds(items) became true before the hang limit.
  template <typename Predicate>
  bool WaitUntil(Predicate holds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return holds(items_); });
  }
  bool WaitForCount(size_t count) const {
    return WaitUntil([count](const std::vector<T>& items) { return items.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace testsupport
