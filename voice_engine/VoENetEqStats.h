#pragma once
// The jitter buffer's statistics of a channel, each interval ending with the query.

#include <cstdint>

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine;

// The package's record with, last, the longest run of packets lost in a row
// (the largest gap between successive received sequence numbers, minus one).
struct NetworkStatisticsEx : NetworkStatistics {
  uint16_t consecutiveLossCount;
};

class VoENetEqStats {
 public:
  static VoENetEqStats* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  virtual int GetNetworkStatistics(int channel, NetworkStatisticsEx& stats) = 0;

 protected:
  virtual ~VoENetEqStats() = default;
};

}  // namespace webrtc
