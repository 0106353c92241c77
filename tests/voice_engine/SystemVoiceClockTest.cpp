// The real clock's ticks and their realignment. Only what a busy machine
// cannot change is checked: a tick may come late, never early.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/WaitableList.h"
#include "voice_engine/SystemVoiceClock.h"

namespace {

using norv::voice::SystemVoiceClock;

class TickLog : public norv::voice::VoiceClock::Listener {
 public:
  void OnClockTick(int64_t nowUs) override { ticks_.Add(nowUs); }
  // The ticks so far, once one at or after untilUs came or the hang limit passed.
  std::vector<int64_t> Until(int64_t untilUs) {
    ticks_.WaitUntil(
        [untilUs](const std::vector<int64_t>& ticks) { return !ticks.empty() && ticks.back() >= untilUs; });
    return ticks_.Items();
  }

 private:
  testsupport::WaitableList<int64_t> ticks_;
};

TEST(SystemVoiceClockTest, ARealignmentHoldsTheTicksUntilItsTimeThenStepsTenMillisecondsFromIt) {
  SystemVoiceClock clock;
  TickLog log;
  clock.AddListener(&log);
  log.Until(clock.NowUs());
  const int64_t at = clock.NowUs() + 25'000;
  clock.Realign(at);
  const int64_t realigned = clock.NowUs();
  std::vector<int64_t> after;
  for (int64_t tick : log.Until(at + 20'000))
    if (tick > realigned) after.push_back(tick);
  // A tick already under way when the realignment came may still end.
  if (!after.empty() && after.front() < at) after.erase(after.begin());
  ASSERT_GE(after.size(), 3u);
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_GE(after[i], at + static_cast<int64_t>(i) * 10'000) << "tick " << i << " after the realignment";
  clock.RemoveListener(&log);
}

// The clock's thread stopped for a second, as it is with its process (a
// debugger, a frozen cgroup; the monotonic clock runs on meanwhile): on
// resume it ticks once for the gap, not a hundred times back to back.
TEST(SystemVoiceClockTest, AThreadThatWasStoppedTicksOnceForTheGap) {
  class Stalling : public norv::voice::VoiceClock::Listener {
   public:
    void OnClockTick(int64_t nowUs) override {
      log.OnClockTick(nowUs);
      if (++ticks == 3) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::atomic<int> ticks{0};
    TickLog log;
  } listener;
  SystemVoiceClock clock;
  clock.AddListener(&listener);
  const std::vector<int64_t> before = listener.log.Until(clock.NowUs());
  // The third tick stalls: wait for the first tick after it, then for 200 ms more of ticks.
  std::vector<int64_t> ticks = listener.log.Until(before.front() + 1'000'000);
  ticks = listener.log.Until(ticks.back() + 200'000);
  clock.RemoveListener(&listener);
  ASSERT_GE(ticks.size(), 4u);
  int backToBack = 0;
  for (size_t i = 3; i < ticks.size(); ++i)
    if (ticks[i] - ticks[i - 1] < 1'000) ++backToBack;
  EXPECT_LT(backToBack, 50) << "ticks less than 1 ms apart after the stall";
}

}  // namespace
