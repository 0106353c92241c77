/*
 * Gets a new implementation from the maker for each timer and wraps it in a Timer only once it is
 * armed.
 */
#include "net/TimerFactory.h"

#include <utility>

#include "net/ITimerImplementation.h"
#include "net/Timer.h"

TimerFactory::TimerFactory(Maker maker) : maker_(std::move(maker)) {}

std::shared_ptr<Timer> TimerFactory::Schedule(const ACE_Time_Value& delay,
                                              std::weak_ptr<ITimeoutHandler> handler) {
  std::shared_ptr<ITimerImplementation> implementation = maker_ ? maker_() : nullptr;
  if (!implementation || implementation->Schedule(&delay, &handler, false) == -1) return nullptr;
  return std::make_shared<Timer>(std::move(implementation), false);
}

void TimerFactory::Rearm(std::shared_ptr<Timer>& timer, const ACE_Time_Value& delay,
                         std::weak_ptr<ITimeoutHandler> handler) {
  // The handler is copied here because Schedule still needs it when the timer can't be moved.
  if (timer && timer->Rearm(delay, handler)) return;
  // The new timer is armed before the assignment releases the old one, which cancels it.
  timer = Schedule(delay, std::move(handler));
}
