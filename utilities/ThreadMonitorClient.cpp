/*
 * Filters a thread's keep-alives by a locally held deadline, passing one on to the shared monitor
 * only when that deadline is near. Register must come first, since it sets the interval from which
 * later deadlines are computed.
 */
#include "utilities/ThreadMonitorClient.h"

#include "log/Log.h"
#include "platform/Thread.h"

ThreadMonitorClient::ThreadMonitorClient(ThreadMonitor& monitor, Span margin) : monitor_(monitor), margin_(margin) {}

void ThreadMonitorClient::Register(const std::string& name, Span interval) {
  interval_ = interval;
  tolerance_ = interval;
  deadline_ = std::chrono::time_point_cast<Span>(ThreadMonitor::Clock::now()) + interval_;
  LogDebug("Thread Monitor Client - registering thread %u (%s).", static_cast<unsigned>(plat::thread::CurrentId()),
           name.c_str());
  monitor_.Register(name, interval_ + tolerance_);
}

ThreadMonitorClient::Time ThreadMonitorClient::KeepAlive() {
  return KeepAlive(std::chrono::time_point_cast<Span>(ThreadMonitor::Clock::now()));
}

ThreadMonitorClient::Time ThreadMonitorClient::KeepAlive(Time now) {
  // With a 30 s interval and a 10 s margin, registering at 0 s sets the deadline to 30 s. Calls
  // before 20 s return here; one at 20 s is sent and moves the deadline to 50 s.
  if (now < deadline_ - margin_) return now;
  deadline_ = now + interval_;
  monitor_.KeepAlive();
  return now;
}

void ThreadMonitorClient::Unregister() {
  LogDebug("Thread Monitor Client - unregistering thread %u.", static_cast<unsigned>(plat::thread::CurrentId()));
  monitor_.Unregister();
}
