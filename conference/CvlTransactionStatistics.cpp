/*
 * Keeps a running estimate of the round-trip time and derives from it how long to wait before a
 * request is sent again. Measured responses feed the average and deviation; each timeout query for
 * a retransmission doubles the average, so asking changes the state. The next usable sample then
 * replaces that inflated value.
 */
#include "conference/CvlTransactionStatistics.h"

#include <cstring>

#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlProtocolStackParams.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlRandom.h"

namespace {
constexpr int64_t kMs = 1000000;
// Ceiling for the doubled average, 60 seconds in nanoseconds.
constexpr int64_t kMaxAverage = 60000 * kMs;

int Ms(int64_t ns) { return static_cast<int>(ns / kMs); }
}  // namespace

CvlTransactionStatistics* CvlTransactionStatisticsConstruct(CvlTransactionStatistics* statistics) {
  std::memset(statistics, 0, sizeof *statistics);
  return statistics;
}

void CvlTransactionStatisticsResponseReceived(CvlTransactionStatistics* statistics, bool sentOnce, int64_t rtt) {
  ++statistics->responsesReceived;
  // A retransmitted request's response cannot tell which send it answers.
  if (!sentOnce) return;
  // After a burst of losses the doubled average would take some fifty
  // round trips to come back down, each retransmission meanwhile waiting the
  // longest time-out: a measured round trip replaces it.
  if (!statistics->rttInitialized || statistics->rttBackedOff) {
    statistics->rttAverage = rtt;
    statistics->rttDeviation = rtt / 2;
    statistics->rttInitialized = true;
    statistics->rttBackedOff = false;
  } else {
    // Each sample weighs one eighth, and the error is taken against the average just updated. With
    // an average of 100 ms, a deviation of 50 ms and a sample of 180 ms, the average becomes 110
    // ms, the error 70 ms and the deviation 52.5 ms.
    statistics->rttAverage = (7 * statistics->rttAverage + rtt) / 8;
    const int64_t error = statistics->rttAverage > rtt ? statistics->rttAverage - rtt : rtt - statistics->rttAverage;
    statistics->rttDeviation = (7 * statistics->rttDeviation + error) / 8;
  }
  CvlLogFormat(CvlProtocolStackRttLog(), CVL_LOG_INFO, "Round-trip time %d ms. avg=%d, dev=%d", Ms(rtt),
               Ms(statistics->rttAverage), Ms(statistics->rttDeviation));
}

int64_t CvlTransactionStatisticsGetRetransTimeoutJitter(CvlTransactionStatistics* statistics,
                                                        const CvlProtocolStackParams* params, bool firstSend,
                                                        uint8_t random) {
  // Zero means no estimate yet. rttInitialized stays false here, so the first measured sample
  // replaces this starting value instead of being blended into it.
  if (statistics->rttAverage == 0) {
    statistics->rttAverage = params->initialRtt;
    CvlLogFormat(CvlProtocolStackRttLog(), CVL_LOG_INFO, "RTT estimate initialized to %d ms",
                 Ms(statistics->rttAverage));
  }
  int64_t base = statistics->rttAverage;
  if (!firstSend) {
    const int64_t old = statistics->rttAverage;
    // Compared with half the ceiling before doubling: an average of 40 s goes straight to 60 s.
    statistics->rttAverage = old > kMaxAverage / 2 ? kMaxAverage : 2 * old;
    statistics->rttBackedOff = true;
    CvlLogFormat(CvlProtocolStackRttLog(), CVL_LOG_INFO, "Retrans timeout expired. Bumping RTT estimate to %d ms",
                 Ms(statistics->rttAverage));
    // The wait is spread between the old and the doubled average. An old average of 200 ms with
    // random 128 gives a base of about 300 ms; a deviation of 25 ms then makes the timeout 400 ms
    // before the limits apply.
    base = old + (statistics->rttAverage - old) * random / 255;
  }
  int64_t timeout = base + 4 * statistics->rttDeviation;
  if (timeout > params->maxRto) {
    timeout = params->maxRto;
  } else if (timeout < params->minRto) {
    timeout = params->minRto;
  }
  CvlLogFormat(CvlProtocolStackRttLog(), CVL_LOG_INFO, "Retrans timeout = %d ms", Ms(timeout));
  return timeout;
}

int64_t CvlTransactionStatisticsGetRetransTimeout(CvlTransactionStatistics* statistics,
                                                  const CvlProtocolStackParams* params, bool firstSend) {
  uint8_t random = 0;
  // A first send ignores the byte, so none is drawn. If drawing fails, 128 puts the base about
  // halfway.
  if (!firstSend && !CvlRandomBytes(&random, 1)) random = 128;
  return CvlTransactionStatisticsGetRetransTimeoutJitter(statistics, params, firstSend, random);
}
