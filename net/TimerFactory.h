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

 private:
  Maker maker_;
};
