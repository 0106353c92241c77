#pragma once
// The one-shot wait behind the statistics schedule, so that tests can drive
// the schedule without waiting for real seconds.

#include <chrono>
#include <functional>

namespace statistics {

class ReportTimer {
 public:
  // aborted: the wait was cancelled or replaced rather than expired.
  using Handler = std::function<void(bool aborted)>;

  virtual ~ReportTimer() = default;
  // Arms the wait; a pending one ends with aborted = true. The handler may
  // run on any thread; the collector moves it onto its worker.
  virtual void Wait(std::chrono::milliseconds delay, Handler handler) = 0;
  // Ends a pending wait with aborted = true.
  virtual void Cancel() = 0;
};

}  // namespace statistics
