// The reactor's timer queue asks the loop to wait whole milliseconds,
// rounded up, so that a timer less than a millisecond away is slept
// through rather than polled for. Its time is the monotonic clock, so
// that a wall clock set back or forward neither holds timers back nor fires
// them early.

#include "net/detail/MillisecondTimerHeap.h"
#include "net/detail/ReactorLoop.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>
#include <gtest/gtest.h>
#include <time.h>

#include <ostream>
#include <string>

namespace {

using transport::detail::MillisecondTimerHeap;
using transport::detail::ReactorLoop;

ACE_Time_Value Monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return ACE_Time_Value(now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000));
}

struct RoundRow {
  const char* name;
  ACE_Time_Value wait;
  ACE_Time_Value rounded;
};

void PrintTo(const RoundRow& row, std::ostream* out) { *out << row.name; }

class RoundedUp : public testing::TestWithParam<RoundRow> {};

TEST_P(RoundedUp, AWaitWithAPartOfAMillisecondBecomesTheNextWholeOne) {
  const ACE_Time_Value got = MillisecondTimerHeap::RoundedUp(GetParam().wait);
  EXPECT_EQ(got, GetParam().rounded) << got.sec() << " s " << got.usec() << " us";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RoundedUp,
    testing::Values(RoundRow{"Zero", ACE_Time_Value::zero, ACE_Time_Value::zero},
                    RoundRow{"OneMicrosecond", ACE_Time_Value(0, 1), ACE_Time_Value(0, 1000)},
                    RoundRow{"UnderAMillisecond", ACE_Time_Value(0, 400), ACE_Time_Value(0, 1000)},
                    RoundRow{"WholeMillisecond", ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000)},
                    RoundRow{"PartOfTheThird", ACE_Time_Value(0, 2300), ACE_Time_Value(0, 3000)},
                    RoundRow{"IntoTheNextSecond", ACE_Time_Value(1, 999500), ACE_Time_Value(2, 0)},
                    RoundRow{"Negative", ACE_Time_Value(0, -300), ACE_Time_Value(0, -300)}),
    [](const testing::TestParamInfo<RoundRow>& info) { return std::string(info.param.name); });

class Idle : public ACE_Event_Handler {};

// Whatever time passes between scheduling and asking, the queue's own wait
// is whole milliseconds; a limit of the caller's stays as it was given.
TEST(MillisecondTimerHeapTest, TheQueuesWaitIsWholeMillisecondsAndTheCallersLimitIsKept) {
  MillisecondTimerHeap queue;
  ACE_Time_Value buffer;
  ACE_Time_Value limit(0, 7300);
  ACE_Time_Value* wait = queue.calculate_timeout(&limit, &buffer);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(*wait, limit);

  Idle handler;
  const ACE_Time_Value due = queue.gettimeofday() + ACE_Time_Value(10, 123);
  ASSERT_NE(queue.schedule(&handler, nullptr, due), -1);
  for (ACE_Time_Value* max : {static_cast<ACE_Time_Value*>(nullptr), &limit}) {
    SCOPED_TRACE(max == nullptr ? "no limit" : "a limit below the timer");
    wait = queue.calculate_timeout(max, &buffer);
    ASSERT_NE(wait, nullptr);
    if (max != nullptr) {
      EXPECT_EQ(*wait, limit);
      continue;
    }
    EXPECT_EQ(wait->usec() % 1000, 0) << wait->usec();
    EXPECT_GT(*wait, ACE_Time_Value(9));
    EXPECT_LE(*wait, ACE_Time_Value(10, 1000));
    ACE_Time_Value* single = queue.calculate_timeout(nullptr);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->usec() % 1000, 0) << single->usec();
  }
  queue.cancel(&handler, 1);
}

TEST(MillisecondTimerHeapTest, ItsTimeIsTheMonotonicClock) {
  MillisecondTimerHeap queue;
  const ACE_Time_Value before = Monotonic();
  const ACE_Time_Value got = queue.gettimeofday();
  const ACE_Time_Value after = Monotonic();
  EXPECT_GE(got, before) << got.sec() << " s against " << before.sec() << " s";
  EXPECT_LE(got, after) << got.sec() << " s against " << after.sec() << " s";
}

// A reactor timer falls due its delay after the monotonic now, whatever the
// wall clock says.
TEST(MillisecondTimerHeapTest, TheInstalledReactorsTimersAreDueOnTheMonotonicClock) {
  ASSERT_TRUE(ReactorLoop::Install());
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  ASSERT_NE(reactor, nullptr);
  ACE_Timer_Queue* timers = reactor->timer_queue();
  ASSERT_NE(timers, nullptr);
  Idle handler;
  const ACE_Time_Value delay(10);
  const ACE_Time_Value before = Monotonic();
  ASSERT_NE(reactor->schedule_timer(&handler, nullptr, delay), -1);
  const ACE_Time_Value after = Monotonic();
  const ACE_Time_Value due = timers->earliest_time();
  reactor->cancel_timer(&handler, 1);
  EXPECT_GE(due, before + delay) << due.sec() << " s against " << before.sec() << " s";
  EXPECT_LE(due, after + delay) << due.sec() << " s against " << after.sec() << " s";
}

}  // namespace
