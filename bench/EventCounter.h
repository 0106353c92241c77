#pragma once
// Counts events from any thread and lets the benchmark's thread wait for a
// number of them.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bench {

class EventCounter {
 public:
  void Add() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void WaitFor(std::uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= target; });
  }
  std::uint64_t Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

}  // namespace bench
