/*
 * Sorts each sequence number into in order, late or a jump, and keeps the counters that loss and
 * jitter are worked out from. OnPacket updates them; MarkReport moves the start of the interval,
 * so FractionLost has to be read before it.
 */
#include "voice_engine/ReceiveStatistics.h"

#include <cstdlib>

namespace norv::voice {
namespace {

constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;
constexpr uint32_t kSeqMod = 1u << 16;

}  // namespace

void ReceiveStatistics::InitSequence(uint16_t sequence) {
  baseSeq_ = sequence;
  maxSeq_ = sequence;
  // Beyond 16 bits, so no packet matches until a jump stores a real number.
  badSeq_ = kSeqMod + 1;
  cycles_ = 0;
  received_ = 0;
  receivedPrior_ = 0;
  expectedPrior_ = 0;
}

bool ReceiveStatistics::OnPacket(uint16_t sequence, uint32_t rtpTimestamp, uint32_t arrival, bool timed) {
  if (!started_) {
    started_ = true;
    InitSequence(sequence);
    // One behind, so the first packet counts as in order and takes probation from 2 to 1; the next
    // in order makes the source valid and becomes the base.
    maxSeq_ = static_cast<uint16_t>(sequence - 1);
    probation_ = kMinSequential;
  }
  const uint16_t udelta = static_cast<uint16_t>(sequence - maxSeq_);
  if (probation_) {
    if (sequence == static_cast<uint16_t>(maxSeq_ + 1)) {
      --probation_;
      maxSeq_ = sequence;
      if (probation_ == 0) {
        InitSequence(sequence);
        valid_ = true;
        ++received_;
      } else {
        return false;
      }
    } else {
      probation_ = kMinSequential - 1;
      maxSeq_ = sequence;
      return false;
    }
  } else if (udelta < kMaxDropout) {
    // Wrapped: from 65535 to 2 is a step of 3, and the extended maximum becomes 65536 + 2 = 65538.
    if (sequence < maxSeq_) cycles_ += kSeqMod;
    maxSeq_ = sequence;
    ++received_;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    if (sequence == badSeq_) {
      // Two sequential packets after a big jump: the source restarted.
      InitSequence(sequence);
      ++received_;
      haveTransit_ = false;
    } else {
      badSeq_ = (sequence + 1u) & (kSeqMod - 1);
      return false;
    }
  } else {
    ++received_;  // duplicate or reordered
  }

  if (!timed) return true;
  const uint32_t transit = arrival - rtpTimestamp;
  if (haveTransit_) {
    const int32_t d = std::abs(static_cast<int32_t>(transit - transit_));
    // Moves a sixteenth of the way to the new difference: with 160 stored (10 units) and d = 26,
    // 160 + 26 - 10 = 176, or 11 units.
    jitter_ += static_cast<uint32_t>(d) - ((jitter_ + 8) >> 4);
  }
  transit_ = transit;
  haveTransit_ = true;
  return true;
}

int32_t ReceiveStatistics::CumulativeLost() const {
  // Negative when duplicates make more packets received than expected.
  return static_cast<int32_t>(static_cast<int64_t>(Expected()) - received_);
}

uint8_t ReceiveStatistics::FractionLost() const {
  const int64_t expectedInterval = int64_t(Expected()) - expectedPrior_;
  const int64_t receivedInterval = int64_t(received_) - receivedPrior_;
  const int64_t lostInterval = expectedInterval - receivedInterval;
  if (expectedInterval == 0 || lostInterval <= 0) return 0;
  // 10 lost of 50 gives 2560 / 50 = 51.
  return static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
}

void ReceiveStatistics::MarkReport() {
  expectedPrior_ = Expected();
  receivedPrior_ = received_;
}

}  // namespace norv::voice
