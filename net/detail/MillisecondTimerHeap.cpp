/*
 * Runs the reactor's timers on a monotonic clock. Both calculate_timeout overloads clear the fired
 * flag and round the base queue's answer; expire_single sets the flag, and skips one turn on
 * finding it set.
 */
#include "net/detail/MillisecondTimerHeap.h"

#include <time.h>

namespace transport::detail {

MillisecondTimerHeap::MillisecondTimerHeap() { gettimeofday(&MillisecondTimerHeap::Now); }

ACE_Time_Value MillisecondTimerHeap::Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return ACE_Time_Value(now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000));
}

ACE_Time_Value MillisecondTimerHeap::RoundedUp(const ACE_Time_Value& wait) {
  if (wait <= ACE_Time_Value::zero) return wait;
  const suseconds_t part = wait.usec() % 1000;
  if (part == 0) return wait;
  // ACE_Time_Value carries into the seconds: 2 s 999400 us is cut to 2 s 999000 us, and 1000 us
  // more makes 3 s.
  ACE_Time_Value rounded(wait.sec(), wait.usec() - part);
  rounded += ACE_Time_Value(0, 1000);
  return rounded;
}

ACE_Time_Value* MillisecondTimerHeap::calculate_timeout(ACE_Time_Value* max) {
  firedSinceWait_ = false;
  return Round(ACE_Timer_Heap::calculate_timeout(max), max);
}

ACE_Time_Value* MillisecondTimerHeap::calculate_timeout(ACE_Time_Value* max, ACE_Time_Value* timeout) {
  firedSinceWait_ = false;
  return Round(ACE_Timer_Heap::calculate_timeout(max, timeout), max);
}

int MillisecondTimerHeap::expire_single(ACE_Command_Base& pre_dispatch_command) {
  // The reactor asks for the wait's length just before each wait, and not
  // while it holds an event: that event goes first.
  if (firedSinceWait_) {
    // Cleared here too, so a single turn is skipped even without a wait in between.
    firedSinceWait_ = false;
    return 0;
  }
  const int fired = ACE_Timer_Heap::expire_single(pre_dispatch_command);
  if (fired > 0) firedSinceWait_ = true;
  return fired;
}

ACE_Time_Value* MillisecondTimerHeap::Round(ACE_Time_Value* wait, const ACE_Time_Value* max) {
  if (wait == nullptr || wait == max) return wait;
  if (max != nullptr && *wait >= *max) return wait;
  *wait = RoundedUp(*wait);
  // Rounding can pass the limit: 1200 us under a limit of 1500 us becomes 2000 us, then is cut to
  // 1500.
  if (max != nullptr && *wait > *max) *wait = *max;
  return wait;
}

}  // namespace transport::detail
