#pragma once
// The reactor's timer queue. The epoll reactor waits in whole milliseconds,
// cut down from what the queue asks for: a timer less than a millisecond
// away made it poll without waiting until the timer was due, about seventy
// times per expiry. This queue asks for whole milliseconds, rounded up, so
// the loop sleeps through a timer's last millisecond and dispatches it on
// waking, at most a millisecond late.
//
// Its time is the monotonic clock, not ACE's default wall clock: a clock
// set back would hold every timer back by as much, one set forward would
// fire them all at once.
//
// The epoll reactor takes one event per wait and, on each turn, fires a
// due timer in place of the event it holds: a timer due again by the time
// its handler returned kept every socket and all posted work waiting for
// ever. After a timer fires, the next turn without a wait in between (an
// event is held) fires none, so timers and events take turns.

#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Heap.h>

namespace transport::detail {

class MillisecondTimerHeap : public ACE_Timer_Heap {
 public:
  MillisecondTimerHeap();

  // The queue's time: CLOCK_MONOTONIC.
  static ACE_Time_Value Now();

  // A wait with a part of a millisecond, rounded up to the next whole one;
  // zero and whole milliseconds stay as they are.
  static ACE_Time_Value RoundedUp(const ACE_Time_Value& wait);

  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max) override;
  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max, ACE_Time_Value* timeout) override;
  int expire_single(ACE_Command_Base& pre_dispatch_command) override;

 private:
  // The caller's own limit is left alone: only a wait the queue computed
  // is rounded.
  ACE_Time_Value* Round(ACE_Time_Value* wait, const ACE_Time_Value* max);

  // On the loop's thread: a timer fired and the loop has not waited since.
  bool firedSinceWait_ = false;
};

}  // namespace transport::detail
