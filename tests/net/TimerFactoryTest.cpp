// The timer factory and Timer, over a stand-in implementation.

#include <ace/Time_Value.h>
#include <gtest/gtest.h>

#include <vector>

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
  bool movable = false;  // answers Reschedule
  long lastMs = -1;
  std::weak_ptr<ITimeoutHandler> handler;
  long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* h, bool p) override {
    ++schedules;
    periodic = p;
    lastMs = static_cast<long>(delay->msec());
    handler = *h;
    return id;
  }
  void Cancel() override { ++cancels; }
  bool Reschedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* h) override {
    if (!movable) return false;
    lastMs = static_cast<long>(delay->msec());
    handler = *h;
    return true;
  }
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

TEST(TimerFactoryTest, RearmMovesATimerInPlaceOrReplacesItWhenItCannotMove) {
  struct Case {
    const char* name;
    bool movable;
    bool hadTimer;
  };
  for (const Case& c : {Case{"movable", true, true}, Case{"fixed", false, true}, Case{"none yet", true, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<StandInImplementation>> made;
    TimerFactory factory([&made, &c] {
      made.push_back(std::make_shared<StandInImplementation>());
      made.back()->movable = c.movable;
      return made.back();
    });
    auto first = std::make_shared<TimeoutHandler>([] {});
    auto second = std::make_shared<TimeoutHandler>([] {});
    std::shared_ptr<Timer> timer;
    if (c.hadTimer) timer = factory.Schedule(ACE_Time_Value(10), first);
    Timer* const before = timer.get();
    factory.Rearm(timer, ACE_Time_Value(7), second);
    ASSERT_TRUE(timer);
    const bool inPlace = c.movable && c.hadTimer;
    EXPECT_EQ(timer.get() == before, inPlace);
    EXPECT_EQ(made.size(), inPlace ? 1u : (c.hadTimer ? 2u : 1u));
    // The replaced timer is cancelled; the one in use waits 7 s for the second handler.
    if (c.hadTimer && !inPlace) {
      EXPECT_EQ(made.front()->cancels, 1);
    }
    EXPECT_EQ(made.back()->cancels, 0);
    EXPECT_EQ(made.back()->lastMs, 7000);
    EXPECT_EQ(made.back()->handler.lock(), second);
  }
}

TEST(TimerFactoryTest, ARefusedReplacementLeavesNoTimer) {
  auto implementation = std::make_shared<StandInImplementation>();
  TimerFactory factory([&implementation] { return implementation; });
  auto handler = std::make_shared<TimeoutHandler>([] {});
  std::shared_ptr<Timer> timer = factory.Schedule(ACE_Time_Value(1), handler);
  ASSERT_TRUE(timer);
  implementation = std::make_shared<StandInImplementation>();
  implementation->id = -1;
  factory.Rearm(timer, ACE_Time_Value(2), handler);
  EXPECT_FALSE(timer);
}

}  // namespace
