/*
 * Sums amounts until an addition finds the period over, then divides by the time really elapsed,
 * not by the nominal period, so a late addition does not inflate the rate.
 */
#include "vnc_server/RateMeasurer.h"

#include <utility>

#include "net/ProxyLogToSink.h"
#include "vnc_server/IRateMeasureCallback.h"

RateMeasurer::RateMeasurer(std::string name, int periodSeconds, Clock clock)
    : clock_(std::move(clock)), name_(std::move(name)), period_(periodSeconds) {
  now_ = Now();
  windowStart_ = now_;
}

std::chrono::steady_clock::time_point RateMeasurer::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

int RateMeasurer::Add(int amount) {
  total_ += amount;
  rate_ = 0;
  now_ = Now();
  const auto elapsed = now_ - windowStart_;
  const int elapsedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (elapsed < period_) return elapsedMs;

  // Rounded down to whole seconds: with a period of 2, 10000 over 2.9 s gives 5000, not 3448.
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // A period of 0 closes windows shorter than a second; they divide by 1.
  rate_ = static_cast<int>(total_ / (seconds > 0 ? seconds : 1));
  LogToSink(sink_, IRemoteLogger::INFO, name_ + " " + std::to_string(rate_));
  windowStart_ = now_;
  total_ = 0;
  // Called after the reset, so an Add from within the callback counts towards the new window.
  if (callback_) callback_->OnRate(rate_);
  return elapsedMs;
}
