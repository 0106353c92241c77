#pragma once
// One strategy's arming of one timer; each Schedule of TimerFactory makes a
// fresh implementation. Schedule and Cancel may be called from any thread.

#include <memory>

class ACE_Time_Value;
class ITimeoutHandler;

class ITimerImplementation {
 public:
  virtual ~ITimerImplementation() = default;
  // The timer id, or -1 when the event loop refused the timer.
  virtual long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler,
                        bool periodic) = 0;
  virtual void Cancel() = 0;
  // Arms a one-shot timer anew with another delay and handler, as a Cancel
  // and a fresh Schedule would, whether it is armed, fired or cancelled.
  // False when this implementation can't: the caller makes a new timer.
  virtual bool Reschedule(const ACE_Time_Value* /*delay*/, const std::weak_ptr<ITimeoutHandler>* /*handler*/) {
    return false;
  }
};
