/*
 * Ties a timer implementation to the lifetime of its holder; with no implementation, cancelling
 * does nothing and Rearm returns false.
 */
#include "net/Timer.h"

#include <utility>

#include "net/ITimerImplementation.h"

Timer::Timer(std::shared_ptr<ITimerImplementation> implementation, bool periodic)
    : implementation_(std::move(implementation)), periodic_(periodic) {}

Timer::~Timer() {
  if (implementation_) implementation_->Cancel();
}

void Timer::Cancel() {
  if (implementation_) implementation_->Cancel();
}

bool Timer::Rearm(const ACE_Time_Value& delay, std::weak_ptr<ITimeoutHandler> handler) {
  // A periodic timer is refused before its implementation is touched.
  return implementation_ && !periodic_ && implementation_->Reschedule(&delay, &handler);
}
