#pragma once
// RTCP of a channel and its statistics.

namespace webrtc {

class VoiceEngine;

// Byte counts are RTP payload octets (as RTCP sender reports count them).
struct CallStatistics {
  unsigned short fractionLost = 0;  // Q8, over the interval since the last report sent
  unsigned int cumulativeLost = 0;  // negative counts (duplicates) read as 0
  unsigned int extendedMax = 0;
  unsigned int jitterSamples = 0;
  int rttMs = -1;  // -1 until a report block answers one of our sender reports
  int bytesSent = 0;
  int packetsSent = 0;
  int bytesReceived = 0;
  int packetsReceived = 0;
};

class VoERTP_RTCP {
 public:
  static VoERTP_RTCP* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  virtual int SetRTCPStatus(int channel, bool enable) = 0;
  virtual int GetRTCPStatus(int channel, bool& enabled) = 0;
  // At most 255 bytes.
  virtual int SetRTCP_CNAME(int channel, const char cName[256]) = 0;
  virtual int GetRTCPStatistics(int channel, CallStatistics& stats) = 0;
  // Received packets dropped as malformed or of an unknown payload type.
  virtual int GetDroppedPackets(int channel, unsigned int& rtp, unsigned int& rtcp) = 0;
  virtual int GetLocalSSRC(int channel, unsigned int& ssrc) = 0;

 protected:
  virtual ~VoERTP_RTCP() = default;
};

}  // namespace webrtc
