/*
 * Keeps one record per thread id in a map, with a single mutex guarding the map and the monitoring
 * interval. Register, KeepAlive and Unregister look up the calling thread's own id, so a thread
 * can change only its own record. Each counted keep-alive wakes the callers blocked in
 * WaitForKeepAlives, which then check the count again. Log calls are made outside the lock, so
 * slow logging does not hold up other threads.
 */
#include "utilities/ThreadMonitor.h"

#include "log/Log.h"
#include "platform/Thread.h"

ThreadMonitor& ThreadMonitor::Instance() {
  // Never destroyed: threads may still send keep-alives during process exit.
  static ThreadMonitor* monitor = new ThreadMonitor;
  return *monitor;
}

ThreadMonitor::ThreadMonitor() : CThread("Thread Monitor") {}

ThreadMonitor::~ThreadMonitor() { Join(); }

ThreadMonitor::Time ThreadMonitor::Now() { return std::chrono::time_point_cast<Span>(Clock::now()); }

void ThreadMonitor::Register(const std::string& name, Span timeout) {
  Record record;
  record.thread = plat::thread::CurrentId();
  record.name = name;
  record.timeout = timeout;
  record.lastKeepAlive = Now();
  LogDebug("Thread Monitor - thread %u (%s) registered.", static_cast<unsigned>(record.thread), name.c_str());
  // Compared and lowered under the lock: workers register all at once, and
  // the interval must be announced only once.
  bool lowered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The interval starts at the largest span, so an ordinary first registration lowers it.
    // Time-outs of 60, 40 and 50 s leave it at 40 s, and unregistering does not raise it again.
    if (timeout < interval_) {
      interval_ = timeout;
      lowered = true;
    }
    // A thread that registers again gets a fresh record, so its keep-alive count restarts at zero.
    registry_[record.thread] = std::move(record);
  }
  if (lowered) {
    LogInfo("Thread Monitor - set monitoring interval to %u sec.",
            static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
}

void ThreadMonitor::SetInterval(Span interval) {
  LogInfo("Thread Monitor - set monitoring interval to %u sec.",
          static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ = interval;
}

ThreadMonitor::Span ThreadMonitor::Interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interval_;
}

void ThreadMonitor::KeepAlive() {
  const pid_t thread = plat::thread::CurrentId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registry_.find(thread);
    if (it != registry_.end()) {
      it->second.lastKeepAlive = Now();
      ++it->second.keepAlives;
      // Waiters may be watching different threads or counts, so all of them must wake to check
      // their own condition.
      keptAlive_.notify_all();
      return;
    }
  }
  LogDebug("Thread Monitor - keep-alive from unregistered thread %u.", static_cast<unsigned>(thread));
}

void ThreadMonitor::Unregister() {
  const pid_t thread = plat::thread::CurrentId();
  LogDebug("Thread Monitor - thread %u unregistered.", static_cast<unsigned>(thread));
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing by key does nothing when the thread has no record.
  registry_.erase(thread);
}

std::optional<ThreadMonitor::Record> ThreadMonitor::Find(pid_t thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registry_.find(thread);
  if (it == registry_.end()) return std::nullopt;
  // The copy is made under the lock and stays valid after the thread unregisters.
  return it->second;
}

std::size_t ThreadMonitor::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.size();
}

bool ThreadMonitor::WaitForKeepAlives(pid_t thread, std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // A missing record counts as not yet satisfied, so a caller may start waiting before the thread
  // registers. The condition is also checked before the first wait, so a count already reached
  // returns at once.
  return keptAlive_.wait_for(lock, timeout, [&] {
    auto it = registry_.find(thread);
    return it != registry_.end() && it->second.keepAlives >= count;
  });
}

int ThreadMonitor::svc() {
  // The checking loop is left out: nothing in the system sets an action, and
  // without one the monitor's thread ends at once.
  LogInfo("Thread Monitor - disabled.");
  return 0;
}
