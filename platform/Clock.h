#pragma once
#include <cstdint>

namespace plat {
// Milliseconds of a monotonic clock (the GetTickCount of this system).
std::uint64_t MonotonicMs();
}  // namespace plat
