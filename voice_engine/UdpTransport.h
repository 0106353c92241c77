#pragma once
// The voice engine's UDP transport module: a pair of UDP sockets (RTP, RTCP)
// that a channel sends through as its external transport, and one receive
// thread that hands what arrives to a UdpTransportData. IPv4 and IPv6; no
// QoS marking. Results are 0 on success and -1 on failure.
//
// Threads: any thread may call it; sends may run concurrently with each other
// and with the set-up calls. Receive callbacks run on the module's own thread,
// never after StopReceiving, a new InitializeReceiveSockets or Destroy has
// returned. Made with Create and ended with Destroy.

#include <cstdint>

#include "voice_engine/Transport.h"

namespace webrtc::udp_transport {

class UdpTransportData;

class UdpTransport : public webrtc::Transport {
 public:
  // numSocketThreads is the count asked for; it is set to the count used (1).
  static UdpTransport* Create(int32_t id, uint8_t& numSocketThreads);
  // Joins the receive thread and closes the sockets; null is ignored.
  static void Destroy(UdpTransport* transport);

  // Binds the receive sockets on ip (null or "": 0.0.0.0) at rtpPort and
  // rtcpPort (0: rtpPort + 1). Receiving stops first; callback gets the
  // packets once StartReceiving runs. A port another socket holds answers -1
  // and is never shared. multicastIp is not supported and must be null or "".
  virtual int32_t InitializeReceiveSockets(UdpTransportData* callback, uint16_t rtpPort, const char* ip,
                                           const char* multicastIp, uint16_t rtcpPort) = 0;
  // Starts the receive thread; numberOfSocketBuffers sizes the sockets'
  // kernel receive queues (that many datagrams of a typical size).
  virtual int32_t StartReceiving(uint32_t numberOfSocketBuffers) = 0;
  virtual int32_t StopReceiving() = 0;
  virtual bool Receiving() const = 0;
  // Packets go to ip (an IPv4 or IPv6 address, no name) at rtpPort and
  // rtcpPort (0: rtpPort + 1), from the receive sockets when they exist, so
  // the far end sees the ports it sends to.
  virtual int32_t InitializeSendSockets(const char* ip, uint16_t rtpPort, uint16_t rtcpPort) = 0;
  // The receive sockets' address and ports; ip and multicastIp have 64
  // bytes (multicastIp is set to ""). -1 before InitializeReceiveSockets.
  virtual int32_t ReceiveSocketInformation(char ip[64], uint16_t& rtpPort, uint16_t& rtcpPort,
                                           char multicastIp[64]) = 0;

  // webrtc::Transport: the bytes sent, or -1 (no destination, send failed).
  int SendPacket(int channel, const void* data, size_t length) override = 0;
  int SendRTCPPacket(int channel, const void* data, size_t length) override = 0;

 protected:
  ~UdpTransport() override = default;
};

}  // namespace webrtc::udp_transport
