#include "platform/Clock.h"

#include <time.h>

namespace plat {

std::uint64_t MonotonicMs() {
  timespec ts{};
  // CLOCK_MONOTONIC cannot fail with a valid pointer; it is not moved by
  // wall-clock changes, which is what interval measurements rely on.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace plat
