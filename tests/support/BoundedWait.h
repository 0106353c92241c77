#pragma once
// Runs a wait that has no time limit of its own on a thread of its own, so
// that one that never ends fails the test instead of hanging it. The thread is
// left behind in that case.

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

}  // namespace testsupport
