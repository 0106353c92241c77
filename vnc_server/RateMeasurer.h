#pragma once
// Sums amounts over a fixed period and turns the sum into a rate per second
// when the period has passed. It has no timer: a window closes only at the
// first addition after its end. Windows are measured on a monotonic clock,
// so a step of the wall clock neither stretches nor reverses them.
//
// No lock: each owner adds from one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IRateMeasureCallback;
class IRemoteLogger;

class RateMeasurer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: empty for the steady clock; tests give their own.
  RateMeasurer(std::string name, int periodSeconds, Clock clock = {});

  void SetCallback(const std::shared_ptr<IRateMeasureCallback>& callback) { callback_ = callback; }
  void SetLogSink(const std::shared_ptr<IRemoteLogger>& sink) { sink_ = sink; }

  // Adds the amount; when the period has passed, closes the window: logs
  // "<name> <rate>", hands the rate to the callback and starts a new window.
  // Returns the milliseconds elapsed in the current (or just closed) window.
  int Add(int amount);

  // The rate of the last closing addition; 0 after any other addition.
  int GetRate() const { return rate_; }

 private:
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::steady_clock::time_point windowStart_;
  std::int64_t total_ = 0;
  std::string name_;
  std::chrono::seconds period_;
  int rate_ = 0;
  std::shared_ptr<IRateMeasureCallback> callback_;
  std::shared_ptr<IRemoteLogger> sink_;
};
