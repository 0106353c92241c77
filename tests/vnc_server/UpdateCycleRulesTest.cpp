// The update cycle's arithmetic: poll interval, capture wait, block size,
// update-request time-out and update ids.

#include "vnc_server/UpdateCycleRules.h"

#include <ostream>
#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using namespace update_cycle;

struct ClampRow {
  // Used as the gtest parameter name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* name;
  int value;
  bool onPower;
  // Expected result in the same microseconds as value: at least 40000, and at most 400000 with
  // onPower set or 1200000 without it.
  int stored;
};

// Case names in test output, not byte dumps.
void PrintTo(const ClampRow& row, std::ostream* out) { *out << row.name; }

class PollIntervalClamp : public testing::TestWithParam<ClampRow> {};

TEST_P(PollIntervalClamp, StaysBetweenTheFloorAndThePowerCeiling) {
  EXPECT_EQ(ClampPollInterval(GetParam().value, GetParam().onPower), GetParam().stored);
}

// 500000 tells the two ceilings apart: it is cut to 400000 on mains and kept on battery. The
// negative and INT_MAX rows pin the ends of the int range to the nearest bound.
INSTANTIATE_TEST_SUITE_P(Rows, PollIntervalClamp,
                         testing::Values(ClampRow{"TenOnMains", 10, true, 40000},
                                         ClampRow{"TenOnBattery", 10, false, 40000},
                                         ClampRow{"HalfSecondOnMains", 500000, true, 400000},
                                         ClampRow{"HalfSecondOnBattery", 500000, false, 500000},
                                         ClampRow{"FiveSecondsOnBattery", 5000000, false, 1200000},
                                         ClampRow{"NegativeOnMains", -7, true, 40000},
                                         ClampRow{"MaxOnBattery", INT_MAX, false, 1200000}),
                         [](const testing::TestParamInfo<ClampRow>& info) { return std::string(info.param.name); });

// Unlike ClampPollInterval, this has no 40000 floor: 1 stays 1, while zero and negatives become 0.
TEST(CaptureWaitTest, NoWaitBelowOneAndTheBatteryMaximumAbove) {
  EXPECT_EQ(CaptureWait(0), 0);
  EXPECT_EQ(CaptureWait(-5), 0);
  EXPECT_EQ(CaptureWait(1), 1);
  EXPECT_EQ(CaptureWait(400000), 400000);
  EXPECT_EQ(CaptureWait(5000000), 1200000);
}

struct StepRow {
  const char* name;
  int poll;
  int elapsedMs;
  bool emptyOrFew;
  // The poll interval less elapsedMs, held at 0 once elapsedMs is the larger.
  int remaining;
  int next;
};

// Case names in test output, not byte dumps.
void PrintTo(const StepRow& row, std::ostream* out) { *out << row.name; }

class PollStepTest : public testing::TestWithParam<StepRow> {};

// Microseconds minus milliseconds, as plain numbers: the wait stays near
// the poll interval early in the rate window.
TEST_P(PollStepTest, SubtractsTheWindowsMillisecondsFromTheIntervalsMicroseconds) {
  const PollStep step = NextPollInterval(GetParam().poll, GetParam().elapsedMs, GetParam().emptyOrFew);
  EXPECT_EQ(step.remaining, GetParam().remaining);
  EXPECT_EQ(step.nextInterval, GetParam().next);
}

// Idle or few changes add 15000 to the interval. Otherwise the remainder decides: above 15000 it
// is subtracted (400000 - 399000 = 1000), up to and including 15000 it is added (40000 + 11000 =
// 51000). The 1000 lies under ClampPollInterval's floor, so the step's result is not yet clamped.
INSTANTIATE_TEST_SUITE_P(
    Rows, PollStepTest,
    testing::Values(StepRow{"IdleGrowsByFifteenMs", 400000, 1000, true, 399000, 415000},
                    StepRow{"ChangeFallsByTheRemainder", 400000, 1000, false, 399000, 1000},
                    StepRow{"ChangeNearTheFloorRisesByTheRemainder", 40000, 29000, false, 11000, 51000},
                    StepRow{"RemainderExactlyFifteenMsRises", 40000, 25000, false, 15000, 55000},
                    StepRow{"ElapsedBeyondTheIntervalLeavesNoWait", 40000, 45000, false, 0, 40000},
                    StepRow{"FewChangesGrowLikeIdle", 100000, 0, true, 100000, 115000}),
    [](const testing::TestParamInfo<StepRow>& info) { return std::string(info.param.name); });

TEST(BlockSizeTest, ClampedToOneTo512) {
  EXPECT_EQ(ClampBlockSize(0), 1);
  EXPECT_EQ(ClampBlockSize(1000), 512);
  EXPECT_EQ(ClampBlockSize(-5), 1);
  EXPECT_EQ(ClampBlockSize(64), 64);
}

// The rates sit on both sides of each threshold: 64 holds from 5 to 11.
TEST(BlockSizeTest, FollowsTheSentUpdatesRate) {
  EXPECT_EQ(BlockSizeForRate(4), 32);
  EXPECT_EQ(BlockSizeForRate(5), 64);
  EXPECT_EQ(BlockSizeForRate(11), 64);
  EXPECT_EQ(BlockSizeForRate(12), 128);
}

TEST(UpdateRequestTimeoutTest, SevenSecondsPlusTheSendTimeAtMost35) {
  EXPECT_EQ(UpdateRequestTimeoutSeconds(0, 4096), 7);
  EXPECT_EQ(UpdateRequestTimeoutSeconds(1000000, 4096), 35);  // 244 + 100 + 7, capped
  EXPECT_EQ(UpdateRequestTimeoutSeconds(40960, 4096), 21);    // 10 + 4 + 7
  EXPECT_EQ(UpdateRequestTimeoutSeconds(0xFFFFFFFFu, 1), 35);
  // A zero divisor drops the first quotient instead of dividing by it: 20000 / 10000 + 7 = 9.
  EXPECT_EQ(UpdateRequestTimeoutSeconds(20000, 0), 9);
}

TEST(FitsRfbTest, EdgesBeyond65535AreRefusedNotWrapped) {
  EXPECT_TRUE(FitsRfb(0, 1920, 0, 1080));
  // The right edge is exactly 65535, the largest accepted.
  EXPECT_TRUE(FitsRfb(65535 - 100, 100, 0, 10));
  EXPECT_FALSE(FitsRfb(65500, 100, 0, 10));  // 16-bit sum would give 64
  // Position and size each fit 16 bits here, but the bottom edge is 65536.
  EXPECT_FALSE(FitsRfb(0, 10, 65535, 1));
  EXPECT_FALSE(FitsRfb(0, 70000, 0, 10));
}

TEST(UpdateIdTest, NeverMinusOne) {
  EXPECT_EQ(NextUpdateId(0), 1);
  // -2 + 1 would be -1, so the id skips on to 0.
  EXPECT_EQ(NextUpdateId(-2), 0);
  // Signed overflow is undefined in C++, so this wrap cannot rest on a plain int increment.
  EXPECT_EQ(NextUpdateId(INT_MAX), INT_MIN);
}

}  // namespace
