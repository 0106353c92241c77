#pragma once
// Registry of the threads that could hang and of their keep-alives. Threads
// register, send keep-alives and unregister from their own thread (the
// calling thread is the one concerned); any thread may read the registry.
// This system never starts the checking thread: no thread is ever judged
// hung, the registry only records what such a check would need.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "utilities/CThread.h"

class ThreadMonitor : public CThread {
 public:
  // Wall-clock times with microsecond resolution.
  using Clock = std::chrono::system_clock;
  using Time = std::chrono::time_point<Clock, std::chrono::microseconds>;
  using Span = std::chrono::microseconds;

  struct Record {
    pid_t thread = 0;
    std::string name;
    Span timeout{0};
    Time lastKeepAlive{};  // the registration time until the first keep-alive
    Time hungSince{};      // zero while the thread does not count as hung
    std::uint64_t keepAlives = 0;
  };

  // The process-wide monitor, created on first use and never destroyed.
  static ThreadMonitor& Instance();

  // A monitor of one's own (tests); the system uses Instance.
  ThreadMonitor();
  ~ThreadMonitor() override;

  // Records the calling thread, replacing what it registered before, and
  // lowers the monitoring interval to timeout when that is shorter.
  void Register(const std::string& name, Span timeout);
  // Stamps the calling thread's record with the current time.
  void KeepAlive();
  // Removes the calling thread's record.
  void Unregister();

  // Logs and stores the interval at which a checking thread would look.
  void SetInterval(Span interval);
  Span Interval() const;

  std::optional<Record> Find(pid_t thread) const;
  std::size_t Size() const;
  // Blocks until the thread's record has counted `count` keep-alives; false
  // when that did not happen within `timeout`.
  bool WaitForKeepAlives(pid_t thread, std::uint64_t count, std::chrono::milliseconds timeout) const;

 protected:
  int svc() override;

 private:
  static Time Now();

  mutable std::mutex mutex_;
  mutable std::condition_variable keptAlive_;
  std::map<pid_t, Record> registry_;
  Span interval_ = Span::max();
};
