// The real clock's ticks and their realignment. Only what a busy machine
// cannot change is checked: a tick may come late, never early.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
