// The timer factory and Timer, over a stand-in implementation.

#include <ace/Time_Value.h>
#include <gtest/gtest.h>

#include "net/ITimerImplementation.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"

namespace {

struct StandInImplementation : ITimerImplementation {
  long id = 7;
  int schedules = 0;
  int cancels = 0;
  bool periodic = true;
  long Schedule(const ACE_Time_Value*, const std::weak_ptr<ITimeoutHandler>*, bool p) override {
    ++schedules;
    periodic = p;
    return id;
  }
  void Cancel() override { ++cancels; }
};

TEST(TimerFactoryTest, RefusedScheduleGivesNoTimerAndReleasesTheImplementation) {
  auto implementation = std::make_shared<StandInImplementation>();
  implementation->id = -1;
  std::weak_ptr<StandInImplementation> watch = implementation;
  TimerFactory factory([&implementation] { return std::move(implementation); });
  auto handler = std::make_shared<TimeoutHandler>([] {});
  EXPECT_FALSE(factory.Schedule(ACE_Time_Value(1), handler));
  EXPECT_TRUE(watch.expired());
}

TEST(TimerFactoryTest, DroppingTheTimerCancelsIt) {
  auto implementation = std::make_shared<StandInImplementation>();
  TimerFactory factory([implementation] { return implementation; });
  auto handler = std::make_shared<TimeoutHandler>([] {});
  std::shared_ptr<Timer> timer = factory.Schedule(ACE_Time_Value(1), handler);
  ASSERT_TRUE(timer);
  EXPECT_FALSE(timer->IsPeriodic());
  EXPECT_FALSE(implementation->periodic);
  EXPECT_EQ(implementation->cancels, 0);
  timer.reset();
  EXPECT_EQ(implementation->cancels, 1);
}

}  // namespace
