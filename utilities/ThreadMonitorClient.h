#pragma once
// The monitored thread's side of the hung-thread monitor: it keeps the
// keep-alive deadline so that the common keep-alive costs one clock read and
// the monitor's lock is taken at most once per interval minus margin. Used
// only by the thread that owns it.

#include <chrono>

#include "utilities/ThreadMonitor.h"

class ThreadMonitorClient {
 public:
  using Time = ThreadMonitor::Time;
  using Span = ThreadMonitor::Span;

  static constexpr Span kDefaultMargin = std::chrono::seconds(10);

  explicit ThreadMonitorClient(ThreadMonitor& monitor = ThreadMonitor::Instance(), Span margin = kDefaultMargin);

  // Registers the calling thread with a time-out of twice the interval.
  void Register(const std::string& name, Span interval);
  // Sends a keep-alive to the monitor once the deadline minus the margin is
  // reached, and then moves the deadline to now + interval. Returns now.
  Time KeepAlive();
  Time KeepAlive(Time now);
  void Unregister();

  // When the next keep-alive is due.
  Time Deadline() const { return deadline_; }

 private:
  ThreadMonitor& monitor_;
  Span interval_{0};
  Span tolerance_{0};
  const Span margin_;
  Time deadline_{};
};
