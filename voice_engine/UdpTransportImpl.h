#pragma once
// UdpTransport on POSIX sockets: the receive thread polls both sockets and a
// wake-up descriptor; sends go out under a lock that keeps the sockets from
// being swapped under them.

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "voice_engine/UdpTransport.h"

namespace webrtc::udp_transport {

class UdpTransportImpl : public UdpTransport {
 public:
  explicit UdpTransportImpl(int32_t id);
  ~UdpTransportImpl() override;
  UdpTransportImpl(const UdpTransportImpl&) = delete;
  UdpTransportImpl& operator=(const UdpTransportImpl&) = delete;

  int32_t InitializeReceiveSockets(UdpTransportData* callback, uint16_t rtpPort, const char* ip,
                                   const char* multicastIp, uint16_t rtcpPort) override;
  int32_t StartReceiving(uint32_t numberOfSocketBuffers) override;
  int32_t StopReceiving() override;
  bool Receiving() const override;
  int32_t InitializeSendSockets(const char* ip, uint16_t rtpPort, uint16_t rtcpPort) override;
  int32_t ReceiveSocketInformation(char ip[64], uint16_t& rtpPort, uint16_t& rtcpPort,
                                   char multicastIp[64]) override;
  int SendPacket(int channel, const void* data, size_t length) override;
  int SendRTCPPacket(int channel, const void* data, size_t length) override;

 private:
  struct Destination {
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  int Send(bool rtcp, const void* data, size_t length);
  static void ReceiveLoop(int rtpFd, int rtcpFd, int wake, UdpTransportData* callback);
  void CloseReceiveSockets();

  const int32_t id_;
  // Serialises the set-up calls; never taken by the receive thread.
  std::mutex control_;
  std::thread receiver_;
  int wake_ = -1;  // eventfd that ends the receive loop

  // Sockets and destinations, shared with the sending threads.
  mutable std::mutex mutex_;
  int rtpFd_ = -1;
  int rtcpFd_ = -1;
  int family_ = AF_UNSPEC;
  int sendRtpFd_ = -1;  // used while no receive socket of the family exists
  int sendRtcpFd_ = -1;
  UdpTransportData* callback_ = nullptr;
  std::string localIp_;
  uint16_t rtpPort_ = 0;
  uint16_t rtcpPort_ = 0;
  bool receiving_ = false;
  Destination rtpTo_;
  Destination rtcpTo_;
};

}  // namespace webrtc::udp_transport
