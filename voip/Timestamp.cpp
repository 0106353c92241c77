/*
 * Reads the time through one process-wide atomic function pointer, so a replaced clock applies to
 * stamps taken earlier too.
 */
#include "voip/Timestamp.h"

#include <atomic>
#include <ctime>

namespace norv {

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // The seconds are widened before the multiplication, so the product is computed in 64 bits: 2 s
  // and 5 ns give 2000000005.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<Timestamp::Clock> g_clock{&MonotonicNs};

}  // namespace

std::int64_t Timestamp::CurrentNs() { return g_clock.load(std::memory_order_acquire)(); }

void Timestamp::SetClock(Clock clock) {
  g_clock.store(clock != nullptr ? clock : &MonotonicNs, std::memory_order_release);
}

Timestamp& Timestamp::Now() {
  ns_ = CurrentNs();
  return *this;
}

std::int64_t Timestamp::ElapsedMs() const { return (CurrentNs() - ns_) / 1000000; }

}  // namespace norv
