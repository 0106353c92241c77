#include "platform/kit/CvlClock.h"

#include <gtest/gtest.h>
#include <time.h>

#include "platform/kit/CvlManualClock.h"

namespace {

TEST(CvlClockTest, SystemClocksAreNanosecondsOfTheirKind) {
  const int64_t before = CvlClockMonotonicNs();
  const int64_t after = CvlClockMonotonicNs();
  EXPECT_LE(before, after);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t wall = CvlClockWallNs();
  // Both read the same wall clock: within a day of each other even on a stalled machine.
  EXPECT_LT(std::llabs(wall / 1000000000 - static_cast<int64_t>(ts.tv_sec)), 86400);
}

TEST(CvlClockTest, AnInstalledSourceIsWhatEveryoneReads) {
  CvlManualClock manual;
  CvlClockSetSource(CvlManualClockInit(&manual, 5000, 1700000000000000000));
  EXPECT_EQ(CvlClockMonotonicNs(), 5000);
  EXPECT_EQ(CvlClockWallNs(), 1700000000000000000);
  CvlManualClockAdvance(&manual, 30000000000);  // 30 s
  EXPECT_EQ(CvlClockMonotonicNs(), 30000005000);
  EXPECT_EQ(CvlClockWallNs(), 1700000030000000000);
  CvlClockSetSource(nullptr);
  EXPECT_GT(CvlClockWallNs(), 1700000030000000000);  // the system's again
}

}  // namespace
