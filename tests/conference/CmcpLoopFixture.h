#pragma once
// The ground of the CMCP tests: a counting allocator, a manual clock and a
// Sockets/Timers loop, with the two ways a test waits: until nothing is
// under way on the loop, and until the clock has moved and the loop's
// timers have run.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "conference/CvlProtocolStack.h"
#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "support/HangLimit.h"

namespace cmcptest {

constexpr int64_t kMs = 1000000;

// Moves the manual clock on and returns once the loop has run every timer
// now due (a timer of its own, due now, comes after them).
inline void AdvanceAndRunTimers(CvlManualClock* clock, CvlSocketTimerLoop* loop, int64_t ns) {
  CvlManualClockAdvance(clock, ns);
  CvlSocketTimerLoopPoke(loop);
  std::promise<void> done;
  CvlTimer* timer = CvlTimerCreate(
      loop, [](CvlTimer*, void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done, nullptr);
  CvlTimerStartAt(timer, CvlClockMonotonicNs());
  ASSERT_EQ(done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  CvlTimerDestroy(timer);
}

class LoopFixture : public KitAllocatorTest {
 protected:
  void SetUp() override {
    CvlClockSetSource(CvlManualClockInit(&clock_, 1000000 * kMs, 0));
    ASSERT_TRUE(CvlProtocolStackInitialize());
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, alloc_), nullptr);
  }
  void TearDown() override {
    CvlSocketTimerLoopDestruct(&loop_);
    CvlProtocolStackUninitialize();
    CvlClockSetSource(nullptr);
    KitAllocatorTest::TearDown();
  }

  // Runs the loop until nothing is under way (inFlight_ counts the
  // deliveries a test posted).
  void Settle() {
    for (int i = 0; i < 4 || inFlight_ > 0; ++i) {
      std::promise<void> done;
      ASSERT_TRUE(CvlSocketTimerLoopPost(
          &loop_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done));
      ASSERT_EQ(done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
      ASSERT_LT(i, 100000) << "deliveries never ended";
    }
  }
  void Advance(int64_t ns) {
    AdvanceAndRunTimers(&clock_, &loop_, ns);
    Settle();
  }

  CvlManualClock clock_;
  CvlSocketTimerLoop loop_;
  std::atomic<int> inFlight_{0};
};

}  // namespace cmcptest
