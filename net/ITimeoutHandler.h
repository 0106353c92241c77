#pragma once
// Receives a timer's expiry on the event-loop thread (see TimerFactory).

class ACE_Time_Value;

class ITimeoutHandler {
 public:
  virtual ~ITimeoutHandler() = default;
  // now: when the event loop dispatched the expiry.
  virtual void HandleTimeout(const ACE_Time_Value& now) = 0;
};
