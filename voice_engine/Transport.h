#pragma once
// The external transport a channel hands its packets to.
// Called on the engine's send thread (RTP, RTCP) without any engine lock
// beyond the channel's send lock, so an implementation must not call back
// into the engine's network interface of the same channel.

#include <cstddef>

namespace webrtc {

class Transport {
 public:
  // The bytes sent, or -1 when the packet could not leave.
  virtual int SendPacket(int channel, const void* data, size_t len) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, size_t len) = 0;

 protected:
  virtual ~Transport() = default;
};

}  // namespace webrtc
