/*
 * Reads the system clocks through clock_gettime unless a source has been installed in a
 * process-wide atomic pointer.
 */
#include "platform/kit/CvlClock.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<const CvlClockSource*> g_source{nullptr};

int64_t Read(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // Widened before the multiplication, so 2 s and 5 ns give 2000000005 even where time_t is
  // narrow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t CvlClockMonotonicNs() {
  const CvlClockSource* source = g_source.load(std::memory_order_acquire);
  return source ? source->monotonicNs(source->context) : Read(CLOCK_MONOTONIC);
}

int64_t CvlClockWallNs() {
  const CvlClockSource* source = g_source.load(std::memory_order_acquire);
  return source ? source->wallNs(source->context) : Read(CLOCK_REALTIME);
}

void CvlClockSetSource(const CvlClockSource* source) { g_source.store(source, std::memory_order_release); }
