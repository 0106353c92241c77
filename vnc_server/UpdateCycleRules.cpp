/*
 * Works out the capture cycle's waits, block sizes, time-outs and update ids from the arguments
 * alone, with no stored state; NextPollInterval leaves its new interval unclamped, and
 * ClampPollInterval sets the limits.
 */
#include "vnc_server/UpdateCycleRules.h"

#include <algorithm>

namespace update_cycle {

int ClampPollInterval(int microseconds, bool onPower) {
  const int ceiling = onPower ? kPollCeilingOnPower : kBatteryMaximum;
  return std::max(std::min(microseconds, ceiling), kPollFloor);
}

int CaptureWait(int delayMicroseconds) {
  return delayMicroseconds < 1 ? 0 : std::min(delayMicroseconds, kBatteryMaximum);
}

PollStep NextPollInterval(int pollInterval, int elapsedMs, bool emptyOrFewChanges) {
  // An interval of 40000 with 2500 elapsed leaves 37500; a grab with enough changes then gives
  // 2500, which the clamp lifts to 40000. With 30000 elapsed, 10000 remain and the interval grows
  // to 50000.
  const long long difference = static_cast<long long>(pollInterval) - elapsedMs;
  const int remaining = difference > 0 ? static_cast<int>(difference) : 0;
  int next;
  if (emptyOrFewChanges) {
    next = pollInterval + kPollStep;
  } else if (remaining > kPollStep) {
    next = pollInterval - remaining;
  } else {
    next = pollInterval + remaining;
  }
  return PollStep{remaining, next};
}

int ClampBlockSize(int size) { return std::max(std::min(size, kMaxBlockSize), kMinBlockSize); }

int BlockSizeForRate(int rate) {
  if (rate < 5) return 32;
  if (rate < 12) return 64;
  return 128;
}

int UpdateRequestTimeoutSeconds(std::uint32_t bytes, std::uint32_t sendBufferSize) {
  // 40960 bytes through a 4096-byte buffer give 10 + 4 + 7 = 21 seconds; a buffer size of zero
  // drops the first term instead of dividing by it.
  const std::uint32_t perBuffer = sendBufferSize > 0 ? bytes / sendBufferSize : 0;
  const std::uint64_t seconds = std::uint64_t(perBuffer) + bytes / 10000u + 7u;
  return static_cast<int>(std::min<std::uint64_t>(seconds, kMaxUpdateTimeoutSeconds));
}

bool FitsRfb(int x, int width, int y, int height) {
  // An x of 65000 with a width of 600 ends at 65600 and is refused.
  const long long right = static_cast<long long>(x) + width;
  const long long bottom = static_cast<long long>(y) + height;
  return x >= 0 && y >= 0 && width >= 0 && height >= 0 && right <= 0xFFFF && bottom <= 0xFFFF;
}

int NextUpdateId(int id) {
  // Unsigned arithmetic: the id wraps at INT_MAX without undefined behaviour.
  const int next = static_cast<int>(static_cast<unsigned>(id) + 1u);
  return next == -1 ? 0 : next;
}

}  // namespace update_cycle
