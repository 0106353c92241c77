/*
 * Reads plat::MonotonicMs between two std::chrono::steady_clock readings, then checks 100,000
 * successive readings for a step back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/Clock.h"

namespace {

std::uint64_t SteadyMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Same clock as the standard steady clock, in milliseconds.
TEST(Clock, MonotonicMillisecondsOfTheSteadyClock) {
  const std::uint64_t before = SteadyMs();
  const std::uint64_t now = plat::MonotonicMs();
  const std::uint64_t after = SteadyMs();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Clock, NeverGoesBack) {
  std::uint64_t last = plat::MonotonicMs();
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t now = plat::MonotonicMs();
    // Equal readings pass, since many calls can fall within one millisecond; the assertion stops
    // at the first decrease.
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
