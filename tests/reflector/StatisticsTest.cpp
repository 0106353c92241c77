/*
 * Checks the line fitted through transfer samples by ThroughputStatistics, with its log text, and
 * the shared counters of ScreenSharingStats. The fit tests feed sizes and times and read back
 * throughput, latency and number of filled buckets. The counter tests work on one process-wide
 * instance, so the test that changes a value sets it to zero before and after.
 */
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "reflector/ScreenSharingStats.h"
#include "reflector/ThroughputStatistics.h"
#include "support/LogCapture.h"

namespace {

struct FitCase {
  const char* name;
  std::vector<std::pair<int, double>> samples;  // bytes, milliseconds
  int throughput, latency, buckets;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, FollowsTheTable) {
  ThroughputStatistics stats;
  // The table is in milliseconds and AddSample takes nanoseconds, hence the factor 1e6.
  for (const auto& s : GetParam().samples) stats.AddSample(s.first, static_cast<std::uint64_t>(s.second * 1e6));
  EXPECT_EQ(stats.GetThroughput(), GetParam().throughput);
  EXPECT_EQ(stats.GetLatency(), GetParam().latency);
  // Counts filled buckets, not calls: sizes 1000 and 3000 share one bucket and give 1.
  EXPECT_EQ(stats.Samples(), GetParam().buckets);
}

// From 4096 bytes in 10 ms to 8192 in 14 ms the slope is 4096 / 4 = 1024 bytes per ms, and the
// latency is 10 - 4096 / 1024 = 6. After 4100 replaces 4096 the slope is 4092 / 4 = 1023 and the
// latency of 5.99 is reported as 6. A line that is flat or falling in time gives no new fit, so
// the earlier values, or zeros, remain.
INSTANTIATE_TEST_SUITE_P(Reflector, Fit,
                         ::testing::Values(FitCase{"TwoBuckets", {{4096, 10}, {8192, 14}}, 1024, 6, 2},
                                           FitCase{"OneSample", {{4096, 10}}, 0, 0, 1},
                                           FitCase{"SameBucket", {{1000, 10}, {3000, 14}}, 0, 0, 1},
                                           FitCase{"SameTime", {{4096, 10}, {8192, 10}}, 0, 0, 2},
                                           FitCase{"NewerReplacesOlder", {{4096, 99}, {8192, 14}, {4100, 10}}, 1023, 6, 2},
                                           FitCase{"FallingLineKeepsTheLastFit",
                                                   {{4096, 10}, {8192, 14}, {12288, 2}}, 1024, 6, 3},
                                           FitCase{"FallingLineFirst", {{4096, 20}, {8192, 10}}, 0, 0, 2},
                                           // A fit too steep for an int is held at its limit.
                                           FitCase{"NearlySameTime", {{4096, 10}, {2000000000, 10.000001}}, INT_MAX, 10, 2}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(ThroughputStatistics, LogLine) {
  testsupport::LogCapture log;
  ThroughputStatistics stats;
  stats.AddSample(4096, 10000000);
  stats.AddSample(8192, 14000000);
  stats.LogForSession("Network", 3, 7);
  stats.Log("End of Session Application", 3, "abc");
  EXPECT_TRUE(log.Contains("Network statistics [2 samples] throughput: 1024 K/s, latency: 6 ms for 3 (sessId = 7)"));
  EXPECT_TRUE(log.Contains("End of Session Application statistics [2 samples] throughput: 1024 K/s, latency: 6 ms "
                           "for 3 (sessId = abc)"));
}

TEST(ScreenSharingStats, AppendCountersAddsTwelveInTableOrder) {
  // One null entry is present beforehand, to show that counters are appended and not written over
  // the list.
  std::vector<std::shared_ptr<NamedCounter>> list(1);
  ScreenSharingStats::Instance().AppendCounters(list);
  ASSERT_EQ(list.size(), 13u);
  std::vector<std::string> names;
  // Starts at 1 because entry 0 is null and must not be dereferenced.
  for (std::size_t i = 1; i < list.size(); ++i) names.push_back(list[i]->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ScreenSharingCachedPixelsSentTotal", "ScreenSharingPixelsSentTotal", "ScreenSharingEncodeTime",
                       "ScreenSharingDecodeTime", "ScreenSharingEncodedPixels", "ScreenSharingDecodedPixels",
                       "ScreenSharingEncodedRectangles", "ScreenSharingDecodedRectangles",
                       "ScreenSharingIncommingUpdateRequests", "ScreenSharingSOutgoingUpdateRequests",
                       "ScreenSharingIncommingUpdates", "ScreenSharingOutgoingUpdates"}));
  // Compares addresses: the list must share the live counter, not a snapshot of it.
  EXPECT_EQ(list[1].get(), &ScreenSharingStats::Instance().Get(ScreenSharingStats::CachedPixelsSentTotal));
}

TEST(ScreenSharingStats, ConcurrentAddsAreNotLostAndPrintPast32Bits) {
  auto& stats = ScreenSharingStats::Instance();
  auto& counter = stats.Get(ScreenSharingStats::SOutgoingUpdateRequests);
  counter.Set(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        stats.Increment(ScreenSharingStats::SOutgoingUpdateRequests);
        stats.Add(ScreenSharingStats::SOutgoingUpdateRequests, 2);
      }
    });
  // All threads must finish before the total is read: 8 threads * 10000 rounds * (1 + 2) = 240000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Get(), 240000u);
  // Increment returns the value from before the addition.
  EXPECT_EQ(stats.Increment(ScreenSharingStats::SOutgoingUpdateRequests), 240000u);
  counter.Set(0);
  // 3000000000 is above 2147483647, so text made through a signed 32-bit integer would come out
  // wrong.
  stats.Add(ScreenSharingStats::SOutgoingUpdateRequests, 3000000000ull);
  EXPECT_STREQ(counter.ValueAsText(), "3000000000");
  counter.Set(0);
}

}  // namespace
