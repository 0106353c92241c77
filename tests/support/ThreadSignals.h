#pragma once
// What the threads of one test tell each other: Set changes the shared state
// under the lock and wakes the waiters; Wait ends once the predicate holds,
// or at the hang limit, which only ends a hung test.

#include <condition_variable>
#include <mutex>

#include "support/HangLimit.h"

namespace testsupport {

struct ThreadSignals {
  template <typename Predicate>
  bool Wait(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kHangLimit, predicate);
  }
  template <typename Change>
  void Set(Change change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
};

}  // namespace testsupport
