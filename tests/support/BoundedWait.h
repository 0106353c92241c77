#pragma once
// Runs a wait that has no time limit of its own on a thread of its own, so
// that one that never ends fails the test instead of hanging it. The thread is
// left behind in that case. Eventually polls a state that offers no event.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "support/HangLimit.h"

namespace testsupport {

inline bool FinishesInTime(std::function<void()> wait) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([wait = std::move(wait), finished] {
    wait();
    finished->set_value();
  }).detach();
  return done.wait_for(kHangLimit) == std::future_status::ready;
}

// Whether the state holds before the limit, which only ends a hung test.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
