// The deadline of a lazily re-armed timer, on a clock the test moves.

#include "net/TimerDeadline.h"

#include <gtest/gtest.h>

namespace {

using Wake = TimerDeadline::Wake;
using std::chrono::milliseconds;

const TimerDeadline::TimePoint t0 = TimerDeadline::TimePoint() + std::chrono::hours(1);

TimerDeadline::TimePoint At(long ms) { return t0 + milliseconds(ms); }

TEST(TimerDeadlineTest, AnEntryIsPlacedOnlyWhenNoneWaitsOrItWaitsTooLong) {
  struct Step {
    long due;        // ms
    bool placed;     // Arm's answer
    long entry;      // where the entry waits afterwards
  };
  // A keep-alive of 10 s and a request timeout of 7 s, re-armed in turn
  // every 100 ms: only the first arm and the first earlier deadline move
  // the loop's entry.
  const Step steps[] = {{10000, true, 10000}, {7100, true, 7100}, {10200, false, 7100},
                        {7300, false, 7100},  {7100, false, 7100}, {7099, true, 7099}};
  TimerDeadline deadline;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.due);
    EXPECT_EQ(deadline.Arm(At(s.due)), s.placed);
    ASSERT_TRUE(deadline.Entry());
    EXPECT_EQ(*deadline.Entry(), At(s.entry));
  }
}

TEST(TimerDeadlineTest, AMovedTimerFiresAtItsNewDeadlineNotTheOldOne) {
  TimerDeadline deadline;
  ASSERT_TRUE(deadline.Arm(At(20)));
  EXPECT_FALSE(deadline.Arm(At(50)));
  EXPECT_FALSE(deadline.Arm(At(90)));
  TimerDeadline::TimePoint until;
  // The entry wakes at the old deadline and sleeps again until the newest.
  ASSERT_EQ(deadline.OnEntry(At(20), &until), Wake::kSleep);
  EXPECT_EQ(until, At(90));
  EXPECT_EQ(*deadline.Entry(), At(90));
  // A loop that wakes a little early sleeps again.
  ASSERT_EQ(deadline.OnEntry(At(89), &until), Wake::kSleep);
  EXPECT_EQ(until, At(90));
  EXPECT_EQ(deadline.OnEntry(At(90), &until), Wake::kFire);
  EXPECT_FALSE(deadline.Armed());
  EXPECT_FALSE(deadline.Entry());
  // Fired once only; arming again needs a new entry.
  EXPECT_EQ(deadline.OnEntry(At(200), &until), Wake::kNothing);
  EXPECT_TRUE(deadline.Arm(At(300)));
  EXPECT_EQ(deadline.OnEntry(At(300), &until), Wake::kFire);
}

TEST(TimerDeadlineTest, ADisarmedTimerNeverFiresAndItsEntryLeavesQuietly) {
  struct Case {
    const char* name;
    bool movedFirst;
  };
  for (const Case& c : {Case{"armed", false}, Case{"moved later", true}}) {
    SCOPED_TRACE(c.name);
    TimerDeadline deadline;
    ASSERT_TRUE(deadline.Arm(At(20)));
    if (c.movedFirst) {
      EXPECT_FALSE(deadline.Arm(At(40)));
    }
    EXPECT_TRUE(deadline.Disarm());  // the entry still waits on the loop
    TimerDeadline::TimePoint until;
    EXPECT_EQ(deadline.OnEntry(At(20), &until), Wake::kNothing);
    EXPECT_EQ(deadline.OnEntry(At(40), &until), Wake::kNothing);
    EXPECT_FALSE(deadline.Entry());
    EXPECT_FALSE(deadline.Disarm());  // nothing left to take away
  }
}

TEST(TimerDeadlineTest, AnEntryTakenAwayOnTheLoopIsPlacedAgainByTheNextArm) {
  TimerDeadline deadline;
  ASSERT_TRUE(deadline.Arm(At(20)));
  ASSERT_TRUE(deadline.Disarm());
  deadline.EntryGone();
  // Later than the old entry, yet nothing waits any more.
  EXPECT_TRUE(deadline.Arm(At(40)));
  TimerDeadline::TimePoint until;
  EXPECT_EQ(deadline.OnEntry(At(40), &until), Wake::kFire);
}

}  // namespace
