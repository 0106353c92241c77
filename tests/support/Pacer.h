#pragma once
// Calls a step every 10 ms of real time, as a sound card's clock would, on a
// thread of its own until the object goes. It paces what a test feeds a
// device; no verdict waits on it.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace testsupport {

class Pacer {
 public:
  explicit Pacer(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            step();
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Pacer() {
    stop_ = true;
    thread_.join();
  }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
