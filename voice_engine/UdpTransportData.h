#pragma once
// Receiver of the UDP transport module's packets. Called on the module's
// receive thread, one packet at a time; the bytes are valid only during the
// call. The sender's address is text (IPv4 or IPv6) with its port.

#include <cstdint>

namespace webrtc::udp_transport {

class UdpTransportData {
 public:
  virtual ~UdpTransportData() = default;
  virtual void IncomingRTPPacket(const int8_t* data, int32_t length, const char* fromIp, uint16_t fromPort) = 0;
  virtual void IncomingRTCPPacket(const int8_t* data, int32_t length, const char* fromIp, uint16_t fromPort) = 0;
};

}  // namespace webrtc::udp_transport
