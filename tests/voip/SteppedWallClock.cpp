/*
 * Adds a test's offset to the wall-clock time the program reads. Each live SteppedWallClock adds
 * its step to one shared atomic total, which clock_gettime applies after the real call has filled
 * in the time. gettimeofday goes through that same function, so both always show the same shift.
 */
#include "SteppedWallClock.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long long> g_stepSeconds{0};

using ClockGetTime = int (*)(clockid_t, timespec*);

int RealClockGetTime(clockid_t clock, timespec* out) {
  static std::atomic<ClockGetTime> real{nullptr};
  ClockGetTime function = real.load(std::memory_order_acquire);
  if (function == nullptr) {
    // RTLD_NEXT skips the definition below; a plain lookup could find that one and recurse without
    // end.
    function = reinterpret_cast<ClockGetTime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    if (function == nullptr) return static_cast<int>(::syscall(SYS_clock_gettime, clock, out));
    real.store(function, std::memory_order_release);
  }
  return function(clock, out);
}

}  // namespace

// Defined in the executable, these take the place of the C library's for
// every shared library of the program.
extern "C" int clock_gettime(clockid_t clock, timespec* out) noexcept {
  const int result = RealClockGetTime(clock, out);
  if (result == 0 && clock == CLOCK_REALTIME) out->tv_sec += g_stepSeconds.load(std::memory_order_relaxed);
  return result;
}

extern "C" int gettimeofday(timeval* __restrict out, void* __restrict zone) noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  out->tv_sec = now.tv_sec;
  out->tv_usec = now.tv_nsec / 1000;
  if (zone != nullptr) *static_cast<struct timezone*>(zone) = {};
  return 0;
}

namespace testsupport {

SteppedWallClock::SteppedWallClock(std::chrono::seconds step) : step_(step) {
  g_stepSeconds += step_.count();
}

// Subtracts instead of zeroing, so with steps of 10 and 5 alive, ending the first leaves 5.
SteppedWallClock::~SteppedWallClock() { g_stepSeconds -= step_.count(); }

}  // namespace testsupport
