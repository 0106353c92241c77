/*
 * Checks the round-trip estimate and the retransmission time-outs derived from it, and the two
 * parameter sets that bound them. Measured responses feed an average and a deviation in the
 * record; asking for a time-out reads them and, for a retransmission, also doubles the average.
 * The calls therefore change shared state, and their order within a test matters. Random jitter is
 * passed in as a byte, which makes each result exact.
 */
#include "conference/CvlTransactionStatistics.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "conference/CvlProtocolStackParams.h"
#include "log/LogLevel.h"
#include "support/LogCapture.h"

namespace {

// Times are in nanoseconds; this is one millisecond.
constexpr int64_t kMs = 1000000;

// Gives each test a zeroed record and the datagram set, whose bounds are 20 ms and 5 s.
class CvlTransactionStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CvlTransactionStatisticsConstruct(&s_);
    CvlProtocolStackDatagramParamsConstruct(&datagram_);
  }
  testsupport::LogCapture log_;
  CvlTransactionStatistics s_;
  CvlProtocolStackParams datagram_;
};

TEST_F(CvlTransactionStatisticsTest, AConstructedRecordIsAllZero) {
  CvlTransactionStatistics filled;
  // Filling the memory with a non-zero pattern first exposes any byte that the construction leaves
  // untouched.
  std::memset(&filled, 0xA5, sizeof filled);
  CvlTransactionStatisticsConstruct(&filled);
  const CvlTransactionStatistics zero{};
  EXPECT_EQ(std::memcmp(&filled, &zero, sizeof zero), 0);
}

TEST_F(CvlTransactionStatisticsTest, TheEstimateFollowsItsSamples) {
  // The first sample becomes the average as it is, and half of it the deviation.
  CvlTransactionStatisticsResponseReceived(&s_, true, 100 * kMs);
  EXPECT_EQ(s_.rttAverage, 100 * kMs);
  EXPECT_EQ(s_.rttDeviation, 50 * kMs);
  EXPECT_TRUE(s_.rttInitialized);
  CvlTransactionStatisticsResponseReceived(&s_, true, 200 * kMs);
  // The average moves an eighth of the way: 100 + (200 - 100) / 8. The deviation then uses the new
  // average: the error is 200 - 112.5 = 87.5, and 50 + (87.5 - 50) / 8 = 54.6875. The log drops
  // the fractions.
  EXPECT_EQ(s_.rttAverage, 112500000);   // 112.5 ms
  EXPECT_EQ(s_.rttDeviation, 54687500);  // 54.6875 ms
  // A retransmitted request's response is counted, but gives no sample.
  CvlTransactionStatisticsResponseReceived(&s_, false, 900 * kMs);
  EXPECT_EQ(s_.rttAverage, 112500000);
  EXPECT_EQ(s_.responsesReceived, 3u);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "INFO CvlProtocolStackRtt: Round-trip time 100 ms. avg=100, dev=50",
                              "INFO CvlProtocolStackRtt: Round-trip time 200 ms. avg=112, dev=54",
                          }));
}

TEST_F(CvlTransactionStatisticsTest, TheFirstTimeoutStartsFromTheInitialEstimateAndIsClamped) {
  s_.rttDeviation = 1000 * kMs;  // 2 s + 4 x 1 s lies above the 5 s bound
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, true, 0), 5000 * kMs);
  // The bound cuts only the time-out returned; the estimate itself stays at the initial 2 s.
  EXPECT_EQ(s_.rttAverage, 2000 * kMs);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "INFO CvlProtocolStackRtt: RTT estimate initialized to 2000 ms",
                              "INFO CvlProtocolStackRtt: Retrans timeout = 5000 ms",
                          }));
  CvlTransactionStatistics fresh;
  CvlTransactionStatisticsConstruct(&fresh);
  // With no deviation the time-out is the estimate itself.
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeout(&fresh, &datagram_, true), 2000 * kMs);
}

// One retransmission: the estimate before it, the random byte, and the two results expected.
struct Bump {
  int64_t average;
  uint8_t random;
  int64_t base;      // before the deviation and the bounds
  int64_t bumpedTo;
};

TEST_F(CvlTransactionStatisticsTest, ARetransmissionDoublesTheEstimateWithARandomShare) {
  CvlProtocolStackParams wide = datagram_;
  // Bounds this wide change nothing, so the rows see the base value as computed.
  wide.maxRto = INT64_MAX;
  wide.minRto = 0;
  const Bump rows[] = {
      {1000 * kMs, 0, 1000 * kMs, 2000 * kMs},
      {1000 * kMs, 255, 2000 * kMs, 2000 * kMs},
      {1000 * kMs, 51, 1200 * kMs, 2000 * kMs},
      {40000 * kMs, 255, 60000 * kMs, 60000 * kMs},  // capped at 60 s
      {70000 * kMs, 0, 70000 * kMs, 60000 * kMs},
  };
  for (const Bump& row : rows) {
    CvlTransactionStatisticsConstruct(&s_);
    s_.rttAverage = row.average;
    // The base is the old estimate plus random/255 of the step to the doubled one. For 51 that is
    // a fifth: 1000 + 1000 / 5 = 1200 ms. The 60 s cap applies to the doubled value, so 40 s rises
    // to 60 s, while 70 s with byte 0 is still returned whole.
    EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &wide, false, row.random), row.base);
    EXPECT_EQ(s_.rttAverage, row.bumpedTo);
  }
  log_.Lines();
  CvlTransactionStatisticsConstruct(&s_);
  s_.rttAverage = 1000 * kMs;
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, false, 255), 2000 * kMs);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "INFO CvlProtocolStackRtt: Retrans timeout expired. Bumping RTT estimate to 2000 ms",
                              "INFO CvlProtocolStackRtt: Retrans timeout = 2000 ms",
                          }));
  // The lower bound.
  CvlTransactionStatisticsConstruct(&s_);
  s_.rttAverage = 1 * kMs;
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, true, 0), 20 * kMs);
}

// One lost datagram of 16 coalesced requests doubles the estimate 16 times,
// to its 60 s cap: the retransmissions wait the longest time-out. The next
// round trip measured ends that: the first sends go back to the path's
// timing instead of 5 s for the next fifty or so round trips.
TEST_F(CvlTransactionStatisticsTest, AMeasuredRoundTripEndsTheBackOff) {
  CvlTransactionStatisticsResponseReceived(&s_, true, 50 * kMs);
  // 50 ms plus 4 times the deviation of 25 ms.
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, true, 0), 150 * kMs);
  // Ten doublings give 51.2 s; the eleventh reaches the cap and the rest stay there.
  for (int i = 0; i < 16; ++i) CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, false, 255);
  EXPECT_EQ(s_.rttAverage, 60000 * kMs);
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, true, 0), 5000 * kMs);
  // A response to a request retransmitted meanwhile measures nothing.
  CvlTransactionStatisticsResponseReceived(&s_, false, 60 * kMs);
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, true, 0), 5000 * kMs);
  CvlTransactionStatisticsResponseReceived(&s_, true, 60 * kMs);
  // After a back-off the sample replaces the average instead of moving it by an eighth, and the
  // deviation restarts at 30 ms, hence 60 + 4 x 30 = 180 ms below.
  EXPECT_EQ(s_.rttAverage, 60 * kMs);
  EXPECT_EQ(CvlTransactionStatisticsGetRetransTimeoutJitter(&s_, &datagram_, true, 0), 180 * kMs);
  // From there the samples average as before.
  CvlTransactionStatisticsResponseReceived(&s_, true, 140 * kMs);
  // 60 + (140 - 60) / 8.
  EXPECT_EQ(s_.rttAverage, 70 * kMs);
}

TEST(CvlProtocolStackParamsTest, TheTwoSets) {
  CvlProtocolStackParams stream, datagram;
  CvlProtocolStackStreamParamsConstruct(&stream);
  CvlProtocolStackDatagramParamsConstruct(&datagram);
  const int64_t s = 1000 * kMs;
  EXPECT_EQ(stream.resendWindow, 0);
  EXPECT_EQ(datagram.resendWindow, 20 * s);
  EXPECT_EQ(stream.requestTimeout, 30 * s);
  EXPECT_EQ(datagram.requestTimeout, 30 * s);
  EXPECT_EQ(stream.initialRtt, 0);
  EXPECT_EQ(datagram.initialRtt, 2 * s);
  EXPECT_EQ(stream.minRto, 0);
  EXPECT_EQ(datagram.minRto, 20 * kMs);
  EXPECT_EQ(stream.maxRto, 0);
  EXPECT_EQ(datagram.maxRto, 5 * s);
  // With no resends and no resend window the stream set relies on its connection, while the
  // datagram set sends a request up to four times in all.
  EXPECT_EQ(stream.maxResends, 0u);
  EXPECT_EQ(datagram.maxResends, 3u);
  // One second less than the request timeout, so an owner's silence is noticed before a request of
  // the same age gives up.
  EXPECT_EQ(stream.appResponseTime, 29 * s);
  EXPECT_EQ(datagram.appResponseTime, 29 * s);
  EXPECT_EQ(stream.keepResponseTime, 0);
  EXPECT_EQ(datagram.keepResponseTime, 30 * s);
  EXPECT_TRUE(stream.compactNames);
  EXPECT_TRUE(datagram.compactNames);
  EXPECT_EQ(stream.sendDelay, 20 * kMs);
  EXPECT_EQ(datagram.sendDelay, 20 * kMs);
  EXPECT_EQ(stream.maxPacketSize, 4294967295u);
  EXPECT_EQ(datagram.maxPacketSize, 65536u);
  EXPECT_EQ(stream.maxContentsPerPacket, 16u);
  EXPECT_EQ(datagram.maxContentsPerPacket, 16u);
}

}  // namespace
