#pragma once
// Loopback UDP for the tests that meet real tools: a transport sending a
// channel's RTP to port P and RTCP to P+1 on 127.0.0.1, a free even port
// pair, whether some process has bound a UDP port, and waiting until one has.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "support/HangLimit.h"
#include "voice_engine/Transport.h"

namespace voicetest {

inline bool BindUdp(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// An even port whose pair was free a moment ago; 0 when none was found.
inline uint16_t FreeUdpPortPair() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(20000 + 2 * (random() % 20000));
    const int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    const bool free = BindUdp(a, port) && BindUdp(b, static_cast<uint16_t>(port + 1));
    close(a);
    close(b);
    if (free) return port;
  }
  return 0;
}

// Whether a socket is bound to the UDP port (any address).
inline bool UdpPortBound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// Waits for another process to bind the port; the limit only ends a hang.
inline bool WaitUdpBound(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!UdpPortBound(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class UdpTransport : public webrtc::Transport {
 public:
  explicit UdpTransport(uint16_t port) : port_(port), fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpTransport() override { close(fd_); }
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  int SendPacket(int, const void* data, size_t len) override { return SendTo(port_, data, len); }
  int SendRTCPPacket(int, const void* data, size_t len) override {
    return SendTo(static_cast<uint16_t>(port_ + 1), data, len);
  }

 private:
  int SendTo(uint16_t port, const void* data, size_t len) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t sent = sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return sent < 0 ? -1 : static_cast<int>(sent);
  }

  uint16_t port_;
  int fd_;
};

}  // namespace voicetest
