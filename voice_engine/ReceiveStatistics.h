#pragma once
// Reception statistics of one RTP source (RFC 3550 A.1, A.3, A.8): sequence
// validation with probation, extended highest sequence, loss, interval
// fraction lost and interarrival jitter. Not thread-safe; the channel locks.

#include <cstdint>

namespace norv::voice {

class ReceiveStatistics {
 public:
  // A packet of the source: arrival in the payload's RTP clock units.
  // False when the sequence check rejects it (probation, big jump). Only a
  // timed packet, whose timestamp tells when it was sent, moves the jitter:
  // the packets of a telephone event all carry the event's start.
  bool OnPacket(uint16_t sequence, uint32_t rtpTimestamp, uint32_t arrival, bool timed = true);
  // Restarts for a new source.
  void Reset() { *this = ReceiveStatistics(); }

  bool valid() const { return valid_; }
  uint32_t ExtendedMax() const { return cycles_ + maxSeq_; }
  uint32_t Expected() const { return valid_ ? ExtendedMax() - baseSeq_ + 1 : 0; }
  uint32_t received() const { return received_; }
  int32_t CumulativeLost() const;
  // Fraction lost (Q8) since the last MarkReport, negative loss as 0.
  uint8_t FractionLost() const;
  // Starts a new report interval (A.3's expected_prior, received_prior).
  void MarkReport();
  uint32_t Jitter() const { return jitter_ >> 4; }

 private:
  void InitSequence(uint16_t sequence);

  bool started_ = false;
  bool valid_ = false;
  uint16_t maxSeq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSeq_ = 0;
  uint32_t badSeq_ = 0;
  uint32_t probation_ = 0;
  uint32_t received_ = 0;
  uint32_t expectedPrior_ = 0;
  uint32_t receivedPrior_ = 0;
  bool haveTransit_ = false;
  uint32_t transit_ = 0;
  uint32_t jitter_ = 0;  // scaled by 16 as in A.8
};

}  // namespace norv::voice
