#pragma once
// One-shot timers that fire on the I/O thread, whatever the I/O strategy.
// Schedule may be called from any thread; the handler is held weakly, so a
// handler that is gone at expiry is simply not called.

#include <functional>
#include <memory>

class ACE_Time_Value;
class ITimeoutHandler;
class ITimerImplementation;
class Timer;

class TimerFactory {
 public:
  using Maker = std::function<std::shared_ptr<ITimerImplementation>()>;

  explicit TimerFactory(Maker maker);

  // delay: relative to now. Empty when the event loop refused the timer.
  std::shared_ptr<Timer> Schedule(const ACE_Time_Value& delay, std::weak_ptr<ITimeoutHandler> handler);
  // Arms timer (the caller's alone) for delay and handler: moves it in place
  // when it can, which spares the I/O thread a wake-up for a deadline pushed
  // later, else replaces it by a fresh Schedule (empty when refused).
  void Rearm(std::shared_ptr<Timer>& timer, const ACE_Time_Value& delay, std::weak_ptr<ITimeoutHandler> handler);

 private:
  Maker maker_;
};
