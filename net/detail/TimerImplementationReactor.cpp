/*
 * Runs one-shot and periodic timers on the process-wide reactor. Schedule and Reschedule record
 * the handler and deadline under the mutex and then place a queue entry if one is needed;
 * handle_timeout, on the loop thread, asks the deadline whether to fire, sleep on or do nothing.
 * Periodic timers bypass the deadline and rely on the reactor's own interval. The deadline's
 * record of whether an entry exists has to match the queue, so each failed placement and each
 * cancel reports the entry as gone.
 */
#include "net/detail/TimerImplementationReactor.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>

#include <chrono>
#include <exception>

#include "net/ITimeoutHandler.h"
#include "net/detail/NetLog.h"
#include "net/detail/ReactorLoop.h"

namespace transport::detail {

// With counting enabled the reactor takes its own reference while it holds an entry, so the object
// can outlive the pointer Make returned.
TimerImplementationReactor::TimerImplementationReactor() {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

std::shared_ptr<ITimerImplementation> TimerImplementationReactor::Make() {
  // A new handler starts with one reference, which the shared pointer's deleter drops. A plain
  // delete would ignore the one held by a queued entry.
  auto* timer = new TimerImplementationReactor;
  return std::shared_ptr<ITimerImplementation>(timer,
                                               [timer](ITimerImplementation*) { timer->remove_reference(); });
}

namespace {

ACE_Time_Value Until(TimerDeadline::TimePoint due) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - TimerDeadline::Clock::now());
  ACE_Time_Value delay;
  // A deadline already past leaves the delay at zero, so the entry is due at once. With 2500000 us
  // left the delay is 2 s and 500000 us.
  if (left.count() > 0) delay.set(static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000));
  return delay;
}

TimerDeadline::TimePoint Due(const ACE_Time_Value& delay) {
  return TimerDeadline::Clock::now() + std::chrono::microseconds(delay.sec() * 1000000LL + delay.usec());
}

}  // namespace

long TimerImplementationReactor::Schedule(const ACE_Time_Value* delay,
                                          const std::weak_ptr<ITimeoutHandler>* handler, bool periodic) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = *handler;
    periodic_ = periodic;
    // Armed before the entry is queued: the loop thread may run handle_timeout before
    // schedule_timer has even returned.
    if (!periodic) deadline_.Arm(Due(*delay));
  }
  // The reactor is called with mutex_ released, here and in the other methods, so its locks are
  // never taken inside this one.
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  const long id = reactor == nullptr
                      ? -1
                      : reactor->schedule_timer(this, nullptr, *delay, periodic ? *delay : ACE_Time_Value::zero);
  if (id == -1) {
    std::lock_guard<std::mutex> guard(mutex_);
    deadline_.Disarm();
    deadline_.EntryGone();
  }
  return id;
}

bool TimerImplementationReactor::Reschedule(const ACE_Time_Value* delay,
                                            const std::weak_ptr<ITimeoutHandler>* handler) {
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  bool place = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A periodic timer can't be moved this way because the reactor holds its interval; false
    // leaves the caller's timer unchanged.
    if (periodic_ || reactor == nullptr || *delay < ACE_Time_Value::zero) return false;
    handler_ = *handler;
    // Arm tells whether a new entry is needed. Moved from 10 s to 20 s, the old entry stays, wakes
    // at 10 s and is queued again for the remaining 10 s.
    place = deadline_.Arm(Due(*delay));
  }
  if (!place) return true;
  // The old entry goes first so that only one stays queued; the 1 keeps ACE from calling
  // handle_close.
  reactor->cancel_timer(this, 1);
  if (reactor->schedule_timer(this, nullptr, *delay) != -1) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  deadline_.Disarm();
  deadline_.EntryGone();
  return false;
}

void TimerImplementationReactor::Cancel() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A fired one-shot timer has no entry left: waking the loop is waste.
    if (!periodic_ && !deadline_.Disarm()) return;
    // Recorded before the entry is really cancelled, so a later Arm knows it has to place a new
    // one.
    deadline_.EntryGone();
  }
  if (ACE_Reactor* reactor = ReactorLoop::Reactor()) reactor->cancel_timer(this, 1);
}

int TimerImplementationReactor::handle_timeout(const ACE_Time_Value&, const void*) {
  std::shared_ptr<ITimeoutHandler> handler;
  TimerDeadline::Wake wake = TimerDeadline::Wake::kFire;
  TimerDeadline::TimePoint until;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!periodic_) wake = deadline_.OnEntry(TimerDeadline::Clock::now(), &until);
    // Only the pointer is taken under the lock. The handler may call Reschedule or Cancel from its
    // callback, and both lock mutex_ again.
    handler = handler_.lock();
  }
  if (wake == TimerDeadline::Wake::kSleep) {
    if (ACE_Reactor* reactor = ReactorLoop::Reactor()) reactor->schedule_timer(this, nullptr, Until(until));
    return 0;
  }
  if (wake == TimerDeadline::Wake::kNothing || !handler) return 0;
  // A throwing handler must not end the loop for everybody else. The
  // queue's time is monotonic; handlers are given the time of day, as the
  // proactor's are.
  try {
    handler->HandleTimeout(ACE_OS::gettimeofday());
  } catch (const std::exception& e) {
    NET_LOGF(norv::log::ERROR, "TimerImplementationReactor %lx: timeout handler failed - %s", Id(this),
             e.what());
  } catch (...) {
    NET_LOGF(norv::log::ERROR, "TimerImplementationReactor %lx: timeout handler failed - unknown exception",
             Id(this));
  }
  return 0;
}

}  // namespace transport::detail
