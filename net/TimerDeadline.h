#pragma once
// When a one-shot timer is due, apart from where its entry on the event loop
// waits. Moving the deadline later leaves the entry where it is: the loop
// wakes at the entry, finds the deadline moved and sleeps again until it. So
// a timer re-armed again and again (a keep-alive pushed back by every
// exchange) costs the loop one wake-up per entry, not one per re-arm. Only a
// deadline earlier than the entry, or no entry at all, needs the loop to
// place the entry anew. Not locked: the owner serialises the calls.

#include <chrono>
#include <optional>

class TimerDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class Wake { kNothing, kFire, kSleep };

  // Arms for due, replacing any earlier deadline. True when the caller must
  // place the loop's entry at Entry() (nothing waits, or it waits too long).
  bool Arm(TimePoint due);
  // Nothing fires until the next Arm. True when an entry still waits on the
  // loop (it will find nothing to do).
  bool Disarm();
  // The loop's entry was taken away (cancelled on the loop): the next Arm
  // places a new one.
  void EntryGone() { entry_.reset(); }
  // Where the loop's entry must wait; empty when none is needed.
  std::optional<TimePoint> Entry() const { return entry_; }
  // The loop's entry woke at now. kFire: the deadline has passed and the
  // timer is disarmed; kSleep: the entry moves to *until, the deadline;
  // kNothing: disarmed meanwhile, the entry is gone.
  Wake OnEntry(TimePoint now, TimePoint* until);
  bool Armed() const { return due_.has_value(); }

 private:
  std::optional<TimePoint> due_;
  std::optional<TimePoint> entry_;
};
