/*
 * Tracks the deadline and the loop's entry separately, so that they may differ.
 */
#include "net/TimerDeadline.h"

bool TimerDeadline::Arm(TimePoint due) {
  due_ = due;
  // With the entry at 10, a deadline of 30 leaves it there and OnEntry later moves it; a deadline
  // of 5 replaces it.
  if (entry_ && *entry_ <= due) return false;
  entry_ = due;
  return true;
}

bool TimerDeadline::Disarm() {
  due_.reset();
  return entry_.has_value();
}

TimerDeadline::Wake TimerDeadline::OnEntry(TimePoint now, TimePoint* until) {
  if (!due_) {
    entry_.reset();
    return Wake::kNothing;
  }
  if (*due_ <= now) {
    due_.reset();
    entry_.reset();
    return Wake::kFire;
  }
  entry_ = *due_;
  *until = *due_;
  return Wake::kSleep;
}
