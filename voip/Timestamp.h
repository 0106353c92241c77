#pragma once
// A point in time on the high-resolution monotonic clock, in nanoseconds.
// Used to age queued and received data and to time calls. Copied by value;
// any thread may use it.

#include <cstdint>

namespace norv {

class Timestamp {
 public:
  // Source of "now" in nanoseconds; replaceable so tests can age data
  // without waiting.
  using Clock = std::int64_t (*)();

  Timestamp() = default;
  explicit Timestamp(std::int64_t nanoseconds) : ns_(nanoseconds) {}

  // Stores the current time and returns this stamp, so that
  // Timestamp().Now() is the current time.
  Timestamp& Now();
  // Milliseconds from the stored time to now, truncated towards zero.
  std::int64_t ElapsedMs() const;
  // Milliseconds from earlier to later, truncated towards zero; negative when
  // later is the earlier of the two.
  static std::int64_t Difference(const Timestamp& later, const Timestamp& earlier) {
    return (later.ns_ - earlier.ns_) / 1000000;
  }

  std::int64_t Nanoseconds() const { return ns_; }

  // The current time of the active clock.
  static std::int64_t CurrentNs();
  // Installs a clock (null restores the monotonic clock). Meant for tests;
  // the clock is read from any thread, so it must be thread-safe itself.
  static void SetClock(Clock clock);

 private:
  std::int64_t ns_ = 0;
};

}  // namespace norv
