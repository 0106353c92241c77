/*
 * Checks how ProcCpuMeter parses process and system tick counts from fixed texts, including
 * malformed ones that must be refused, and then takes one live reading. The live test can check
 * only ranges, since the load of the machine is not known.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "controller/statistics/ProcCpuMeter.h"

using statistics::ProcCpuMeter;

namespace {

TEST(ProcCpuMeter, ParsesProcessTicksAfterTheCommandName) {
  // The ticks are the sum of two adjacent fields: 17 + 5 = 22 and 300 + 45 = 345.
  struct Row {
    const char* text;
    bool ok;
    unsigned long long ticks;
  } rows[] = {
      {"4242 (client) S 1 4242 4242 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 3 0", true, 22},
      // A name with blanks and parentheses must not shift the fields.
      {"4242 (a) b (c d) R 1 4242 4242 0 -1 4194560 100 0 0 0 300 45 0 0 20 0 3 0", true, 345},
      {"4242 client S 1 2 3", false, 0},
      {"4242 (client) S 1 2", false, 0},
  };
  for (const Row& row : rows) {
    unsigned long long ticks = 0;
    EXPECT_EQ(ProcCpuMeter::ParseProcessTicks(row.text, ticks), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(ticks, row.ticks) << row.text;
    }
  }
}

TEST(ProcCpuMeter, ParsesSystemTicksFromTheCpuLine) {
  unsigned long long total = 0;
  unsigned long long idle = 0;
  // guest and guest_nice are already inside user and nice: left out.
  ASSERT_TRUE(ProcCpuMeter::ParseSystemTicks("cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 0 0\n",
                                             total, idle));
  // The first eight numbers add up to 531; idle is the fourth plus the fifth, 400 + 50.
  EXPECT_EQ(total, 531u);
  EXPECT_EQ(idle, 450u);
  EXPECT_FALSE(ProcCpuMeter::ParseSystemTicks("cpu0 1 2 3 4 5 6 7 8\n", total, idle));
  EXPECT_FALSE(ProcCpuMeter::ParseSystemTicks("cpu 1 2 3\n", total, idle));
}

TEST(ProcCpuMeter, LiveReadingsStayInRange) {
  ProcCpuMeter meter;
  // Being volatile keeps the compiler from removing the loop that uses up processor time.
  volatile unsigned long long sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + static_cast<unsigned long long>(i);
  int system = -1;
  const int process = meter.GetUsage(system);
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_GE(process, 0);
  EXPECT_LE(process, 100 * processors);
  EXPECT_GE(system, 0);
  EXPECT_LE(system, 100);
}

}  // namespace
