/*
 * Ties one engine channel to a UDP module. The constructor creates the module and registers it as
 * the channel's transport, so outgoing packets leave through it, while packets it receives come
 * back through the two Incoming callbacks and go to the same channel. The socket calls just
 * forward to the module and hand back its result.
 */
#include "voice_engine/VoiceChannelTransport.h"

#include "log/Exception.h"
#include "log/LogMessage.h"
#include "voice_engine/UdpTransport.h"
#include "voice_engine/VoENetwork.h"

namespace webrtc::udp_transport {

namespace {
constexpr uint32_t kReceiveBuffers = 500;
constexpr size_t kAddressLength = 64;
}  // namespace

VoiceChannelTransport::VoiceChannelTransport(VoENetwork* network, int channel)
    : channel_(channel), voe_network_(network), udp_transport_(nullptr) {
  uint8_t socketThreads = 1;
  udp_transport_ = UdpTransport::Create(channel, socketThreads);
  // The destructor does not run for an object whose constructor throws, so the module has to be
  // destroyed here first.
  if (voe_network_->RegisterExternalTransport(channel, *udp_transport_) != 0) {
    UdpTransport::Destroy(udp_transport_);
    udp_transport_ = nullptr;
    NORV_THROW(WebrtcUdpExceptionType, "voe_network_->RegisterExternalTransport");
  }
}

VoiceChannelTransport::~VoiceChannelTransport() {
  voe_network_->DeRegisterExternalTransport(channel_);
  UdpTransport::Destroy(udp_transport_);
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "webrtc::udp_transport::VoiceChannelTransport::~VoiceChannelTransport: Have deregistered the UDP transport";
}

int VoiceChannelTransport::SetLocalReceiver(const char* ip, uint16_t rtpPort, uint16_t rtcpPort) {
  const int32_t result = udp_transport_->InitializeReceiveSockets(this, rtpPort, ip, nullptr, rtcpPort);
  // When the sockets cannot be set up, receiving is not started and the module's code goes back
  // unchanged.
  if (result != 0) return result;
  return udp_transport_->StartReceiving(kReceiveBuffers);
}

int VoiceChannelTransport::SetSendDestination(const char* ip, uint16_t rtpPort, uint16_t rtcpPort) {
  return udp_transport_->InitializeSendSockets(ip, rtpPort, rtcpPort);
}

void VoiceChannelTransport::GetLocalReceiver(uint16_t& rtpPort, uint16_t& rtcpPort, char* ip) {
  if (udp_transport_ == nullptr) return;
  // Takes an output the caller did not ask for; it is dropped on return.
  char multicast[kAddressLength];
  udp_transport_->ReceiveSocketInformation(ip, rtpPort, rtcpPort, multicast);
}

void VoiceChannelTransport::IncomingRTPPacket(const int8_t* data, int32_t length, const char*, uint16_t) {
  // length must not be negative: the cast would turn -1 into the largest size_t.
  voe_network_->ReceivedRTPPacket(channel_, data, static_cast<size_t>(length));
}

void VoiceChannelTransport::IncomingRTCPPacket(const int8_t* data, int32_t length, const char*, uint16_t) {
  voe_network_->ReceivedRTCPPacket(channel_, data, static_cast<size_t>(length));
}

}  // namespace webrtc::udp_transport
