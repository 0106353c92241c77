#pragma once
// The wall clock as the libraries of this test program read it
// (clock_gettime's CLOCK_REALTIME and gettimeofday, interposed here), moved
// by a test: a step taken while one lives, undone when it goes. The
// machine's clock is never touched; other clocks are passed through.

#include <chrono>

namespace testsupport {

class SteppedWallClock {
 public:
  explicit SteppedWallClock(std::chrono::seconds step);
  ~SteppedWallClock();
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;

 private:
  const std::chrono::seconds step_;
};

}  // namespace testsupport
