// One-shot timers of the framework.

#include <ace/Time_Value.h>

#include <future>

#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "net_conformance/Conformance.h"

namespace conformance {
namespace {

// Checks one-shot timers with a handler that counts its calls, notes the calling thread and
// fulfils a promise on the first call. A promise can be set only once, so later calls just raise
// the count. The thread name is a plain string: read it only after waiting on fired.
struct CountingHandler : ITimeoutHandler {
  std::atomic<int> calls{0};
  std::string thread;
  std::promise<void> fired;
  void HandleTimeout(const ACE_Time_Value&) override {
    thread = ThreadName();
    if (++calls == 1) fired.set_value();
  }
};

TEST_P(FrameworkTest, TimerFiresOnceOnTheIoThread) {
  auto handler = std::make_shared<CountingHandler>();
  auto timer = transport->GetTimerFactory()->Schedule(ACE_Time_Value(0, 20 * 1000), handler);
  ASSERT_TRUE(timer);
  EXPECT_FALSE(timer->IsPeriodic());
  ASSERT_EQ(handler->fired.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(handler->thread, "IOThread");
  // A later timer has fired too: the first one did not come again.
  ASSERT_TRUE(Barrier());
  auto later = std::make_shared<CountingHandler>();
  auto laterTimer = transport->GetTimerFactory()->Schedule(ACE_Time_Value(0, 60 * 1000), later);
  ASSERT_EQ(later->fired.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(handler->calls.load(), 1);
  // Cancelling after the expiry, and twice, does nothing.
  timer->Cancel();
  timer->Cancel();
}

TEST_P(FrameworkTest, DroppedTimerAndDeadHandlerAreNeverCalled) {
  auto dropped = std::make_shared<CountingHandler>();
  // Releases the returned timer at once, while the handler lives on in dropped, so a wrong call
  // would still be counted.
  transport->GetTimerFactory()->Schedule(ACE_Time_Value(0, 20 * 1000), dropped).reset();

  auto gone = std::make_shared<CountingHandler>();
  std::weak_ptr<CountingHandler> watch = gone;
  auto kept = transport->GetTimerFactory()->Schedule(ACE_Time_Value(0, 20 * 1000), gone);
  ASSERT_TRUE(kept);
  // The timer is kept but its handler goes: watch can expire only if the timer holds no strong
  // reference.
  gone.reset();
  const std::string before = log.Dump();

  auto later = std::make_shared<CountingHandler>();
  // Due at 100 ms, after both 20 ms timers, so their moment has passed when this one fires.
  auto laterTimer = transport->GetTimerFactory()->Schedule(ACE_Time_Value(0, 100 * 1000), later);
  ASSERT_EQ(later->fired.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(dropped->calls.load(), 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(log.Dump(), before);  // the silent expiry left no line
}

}  // namespace
}  // namespace conformance
