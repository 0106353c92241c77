#pragma once
// How long a test waits for an event before it gives up. Only a hung test
// ever reaches it: a loaded two-core machine must never decide a verdict.
#include <chrono>

namespace testsupport {

inline constexpr std::chrono::seconds kHangLimit{60};

}  // namespace testsupport
