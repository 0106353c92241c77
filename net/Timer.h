#pragma once
// An armed timer. It stays armed only while somebody holds it: destroying
// the last reference cancels it. Cancel may be called from any thread, any
// number of times, also after the timer fired; a cancel that races with the
// expiry on the I/O thread can come too late for that one expiry.

#include <memory>

class ITimerImplementation;

class Timer {
 public:
  Timer(std::shared_ptr<ITimerImplementation> implementation, bool periodic);
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  virtual void Cancel();
  virtual bool IsPeriodic() const { return periodic_; }

 private:
  std::shared_ptr<ITimerImplementation> implementation_;
  bool periodic_;
};
