#pragma once
// Waits until a condition another thread makes true holds; false only when
// the test hangs.
#include <chrono>
#include <thread>

#include "support/HangLimit.h"

template <typename Condition>
bool KitWaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}
