#pragma once
// The power of one frequency in 16-bit samples (Goertzel). Gaps of silence
// that a loaded machine leaves in played sound do not move the peak of a
// tone, as they move a count of zero crossings.

#include <cmath>
#include <cstdint>
#include <vector>

namespace testsupport {

inline double PowerAt(const std::vector<int16_t>& samples, double hz, int rate) {
  const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
  double previous = 0;
  double older = 0;
  for (int16_t sample : samples) {
    const double current = sample + coefficient * previous - older;
    older = previous;
    previous = current;
  }
  return previous * previous + older * older - coefficient * previous * older;
}

}  // namespace testsupport
