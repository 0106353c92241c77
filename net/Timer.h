#pragma once
// An armed timer. It stays armed only while somebody holds it: destroying
// the last reference cancels it. Cancel may be called from any thread, any
// number of times, also after the timer fired; a cancel that races with the
// expiry on the I/O thread can come too late for that one expiry.

#include <memory>

class ACE_Time_Value;
class ITimeoutHandler;
class ITimerImplementation;

class Timer {
 public:
  Timer(std::shared_ptr<ITimerImplementation> implementation, bool periodic);
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  virtual void Cancel();
  // Arms this one-shot timer anew (delay relative to now, another handler);
  // the handler it had is not called any more. False when it can't be done
  // in place (see TimerFactory::Rearm).
  virtual bool Rearm(const ACE_Time_Value& delay, std::weak_ptr<ITimeoutHandler> handler);
  virtual bool IsPeriodic() const { return periodic_; }

 private:
  std::shared_ptr<ITimerImplementation> implementation_;
  bool periodic_;
};
