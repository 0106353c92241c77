/*
 * Checks that norv::Timestamp reads the clock installed with SetClock and turns nanosecond
 * differences into milliseconds, cutting towards zero. Tests set g_fakeNs, which FakeClock
 * returns, and the fixture puts the real clock back after each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "voip/Timestamp.h"

namespace {

// Global because SetClock is given a plain function, which can carry no state of its own.
std::atomic<std::int64_t> g_fakeNs{0};
std::int64_t FakeClock() { return g_fakeNs.load(); }

class TimestampTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so the fake clock cannot leak into the next one.
  void TearDown() override { norv::Timestamp::SetClock(nullptr); }
};

TEST_F(TimestampTest, ElapsedMsTruncatesTowardsZero) {
  norv::Timestamp::SetClock(&FakeClock);
  struct Row {
    std::int64_t stamp;
    std::int64_t now;
    std::int64_t expected;
  };
  const Row rows[] = {
      {0, 999999, 0},  // just under one millisecond
      {0, 1000000, 1},
      {5000000, 1004999999, 999},       // 999.999... ms
      {2000000000, 1000000000, -1000},  // stamp in the future: negative
      {1500000, 0, -1},                 // -1.5 ms truncates to -1, not -2
  };
  for (const Row& row : rows) {
    g_fakeNs = row.now;
    // Third row: 1004999999 - 5000000 = 999999999 ns, which gives 999 ms, not 1000.
    EXPECT_EQ(norv::Timestamp(row.stamp).ElapsedMs(), row.expected) << row.stamp << " -> " << row.now;
  }
}

TEST_F(TimestampTest, NowReadsTheInstalledClockAndTheRealOneAdvances) {
  norv::Timestamp::SetClock(&FakeClock);
  g_fakeNs = 123456789;
  norv::Timestamp stamp;
  stamp.Now();
  EXPECT_EQ(stamp.Nanoseconds(), 123456789);

  norv::Timestamp::SetClock(nullptr);
  norv::Timestamp real;
  real.Now();
  EXPECT_GT(real.Nanoseconds(), 0);
  // Equality is allowed because two reads may fall on the same clock value.
  EXPECT_GE(norv::Timestamp::CurrentNs(), real.Nanoseconds());
  EXPECT_GE(real.ElapsedMs(), 0);
}

TEST_F(TimestampTest, DifferenceTruncatesTowardsZero) {
  struct Row {
    std::int64_t later;
    std::int64_t earlier;
    std::int64_t expected;
  };
  const Row rows[] = {
      {1999999, 0, 1},   // just under two milliseconds
      {0, 1999999, -1},  // the first is before the second: negative, truncated
      {5000000000, 2000000, 4998},
      {7, 7, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(norv::Timestamp::Difference(norv::Timestamp(row.later), norv::Timestamp(row.earlier)),
              row.expected)
        << row.later << " - " << row.earlier;
  }
}

TEST_F(TimestampTest, NowReturnsTheStampItSet) {
  norv::Timestamp::SetClock(&FakeClock);
  g_fakeNs = 42000000;
  const norv::Timestamp now = norv::Timestamp().Now();
  EXPECT_EQ(now.Nanoseconds(), 42000000);
  // The fake clock has not moved since the stamp, so exactly 0 is expected.
  EXPECT_EQ(now.ElapsedMs(), 0);
}

}  // namespace
