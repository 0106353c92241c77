/*
 * Binds a datagram socket in the constructor, reads back the port it got, and then sends and
 * receives on it until the destructor closes it. The address family is chosen once, from the
 * constructor's ip, and later socket addresses are built for that family. Bind, send and receive
 * failures come back as results, not as exceptions.
 */
#pragma once
// A test's own UDP socket on a loopback address: sends, and receives with a
// bound wait that only ends a hang; and the port of an "address:port" text.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/HangLimit.h"

namespace testsupport {

// Cuts at the last colon, so "[::1]:5000" gives 5000 despite the colons in the address. Without a
// colon, npos + 1 is 0 and the whole text is parsed; text that does not start with a number makes
// std::stoul throw.
inline uint16_t EndpointPort(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

class UdpSocket {
 public:
  // ok tells an empty datagram (ok true, no bytes) from nothing received.
  struct Datagram {
    bool ok = false;
    std::string bytes;
    uint16_t fromPort = 0;
  };

  // ip "127.0.0.1", "::1", "0.0.0.0"...; port 0 takes a free one.
  explicit UdpSocket(const std::string& ip = "127.0.0.1", uint16_t port = 0, bool reuseAddress = false) {
    // A colon occurs only in IPv6 addresses. SendTo therefore needs an ip of the same family as
    // this one.
    v6_ = ip.find(':') != std::string::npos;
    fd_ = socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The option takes effect only when set before bind.
    if (reuseAddress) {
      const int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage address = Address(ip, port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), Length()) == 0;
    // With port 0 the system picks the port at bind, so the real number has to be asked for.
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }

  bool SendTo(const std::string& ip, uint16_t port, const std::string& bytes) {
    sockaddr_storage address = Address(ip, port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), Length()) ==
           static_cast<ssize_t>(bytes.size());
  }
  Datagram Receive(std::chrono::milliseconds limit = testsupport::kHangLimit) {
    Datagram datagram;
    pollfd ready{fd_, POLLIN, 0};
    // Anything but 1 is a time-out (0) or an error (-1). A limit of zero only checks for a waiting
    // datagram.
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return datagram;
    // Larger than any ordinary UDP payload (65507 bytes over IPv4), so a datagram is not cut
    // short.
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return datagram;
    datagram.ok = true;
    datagram.bytes.assign(buffer, static_cast<size_t>(n));
    datagram.fromPort = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
    return datagram;
  }

 private:
  // ip must be numeric, as inet_pton does not look up host names.
  sockaddr_storage Address(const std::string& ip, uint16_t port) const {
    sockaddr_storage address{};
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    }
    return address;
  }
  socklen_t Length() const { return v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  bool v6_ = false;
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

}  // namespace testsupport
