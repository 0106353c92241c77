#pragma once
// The statistics record of a transaction manager and its round-trip
// estimator. The record has no lock of its own: its manager changes it
// under its statistics lock.

#include <cstdint>

struct CvlProtocolStackParams;

struct CvlTransactionStatistics {
  uint32_t connections;
  uint32_t connectionFailures;
  uint32_t requestsSent;
  uint32_t requestsResent;   // requests sent a second time
  uint32_t requestResends;   // every retransmission
  uint32_t requestSendFailures;
  uint32_t responsesReceived;
  uint32_t requestsTimedOut;
  int64_t rttAverage;        // nanoseconds
  int64_t rttDeviation;
  bool rttInitialized;
  bool rttBackedOff;         // retransmissions doubled the average since the last sample
  uint32_t requestsReceived;
  uint32_t responsesSent;
  uint32_t responsesResent;
  uint32_t responseResends;
  uint32_t responseSendFailures;
  uint32_t responsesAcked;
  uint32_t responsesTimedOut;
  uint32_t requestsIgnored;
  uint32_t requestsWithoutAppResponse;
};

// All zero.
CvlTransactionStatistics* CvlTransactionStatisticsConstruct(CvlTransactionStatistics* statistics);
// Counts a response; a request sent exactly once also gives a round-trip
// sample of rtt nanoseconds. The first sample after a back-off starts the
// estimate over: the doubled average was no measurement.
void CvlTransactionStatisticsResponseReceived(CvlTransactionStatistics* statistics, bool sentOnce, int64_t rtt);
// The retransmission timeout for a first send or (firstSend false) a
// retransmission, which doubles the estimate with a random share.
int64_t CvlTransactionStatisticsGetRetransTimeout(CvlTransactionStatistics* statistics,
                                                  const CvlProtocolStackParams* params, bool firstSend);
// The same with the random byte given (0 keeps the old estimate as the
// base, 255 the doubled one).
int64_t CvlTransactionStatisticsGetRetransTimeoutJitter(CvlTransactionStatistics* statistics,
                                                        const CvlProtocolStackParams* params, bool firstSend,
                                                        uint8_t random);
