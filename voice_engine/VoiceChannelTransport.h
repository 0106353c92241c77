#pragma once
// A channel's plain-UDP media path: makes a UdpTransport module for the
// channel, registers it as the channel's external transport (the engine sends
// straight through it) and feeds what the module receives back into the
// channel. The session calls it from its own threads and holds it by shared
// reference; the Incoming* calls run on the module's receive thread.

#include <cstdint>

#include "voice_engine/UdpTransportData.h"

namespace webrtc {
class VoENetwork;
}

namespace webrtc::udp_transport {

class UdpTransport;

// Tag of the exception the constructor throws.
struct WebrtcUdpExceptionType {};

class VoiceChannelTransport : public UdpTransportData {
 public:
  // network is not owned and must outlive this. Throws
  // norv::ExceptionBase<WebrtcUdpExceptionType> when the engine refuses the
  // module as the channel's transport.
  VoiceChannelTransport(VoENetwork* network, int channel);
  // Deregisters before the module goes: the engine never sends through a
  // destroyed module, and no packet is delivered after this returns.
  ~VoiceChannelTransport() override;
  VoiceChannelTransport(const VoiceChannelTransport&) = delete;
  VoiceChannelTransport& operator=(const VoiceChannelTransport&) = delete;

  // ip null: any address; rtcpPort 0: rtpPort + 1. 0, or the module's -1
  // (port in use, bad address) with nothing received.
  int SetLocalReceiver(const char* ip, uint16_t rtpPort, uint16_t rtcpPort);
  int SetSendDestination(const char* ip, uint16_t rtpPort, uint16_t rtcpPort);
  // ip has 64 bytes; left as they were when the module has no receiver.
  void GetLocalReceiver(uint16_t& rtpPort, uint16_t& rtcpPort, char* ip);

  void IncomingRTPPacket(const int8_t* data, int32_t length, const char* fromIp, uint16_t fromPort) override;
  void IncomingRTCPPacket(const int8_t* data, int32_t length, const char* fromIp, uint16_t fromPort) override;

 private:
  int channel_;
  VoENetwork* voe_network_;
  UdpTransport* udp_transport_;
};

}  // namespace webrtc::udp_transport
