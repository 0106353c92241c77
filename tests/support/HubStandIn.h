#pragma once
// A hub on loopback for the screen-sharing tests: a listening socket on
// 127.0.0.1 and a free port, its accepted connections with blocking reads
// bounded by the hang limit, and the frames of the hub handshake. Used from
// one thread at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "support/HangLimit.h"

namespace testsupport {

// One accepted connection of the hub stand-in; blocking reads with a limit.
class HubPeer {
 public:
  explicit HubPeer(int fd) : fd_(fd) {}
  ~HubPeer() { Close(); }
  HubPeer(const HubPeer&) = delete;
  HubPeer& operator=(const HubPeer&) = delete;

  // Exactly n bytes; fewer when the peer closed or the limit passed.
  std::string Read(std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // An HTTP head, up to and with its blank line; less when the peer closed.
  std::string ReadHead() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string more = Read(1);
      if (more.empty()) break;
      head += more;
    }
    return head;
  }
  // True when the far end closed (read returns 0) before the limit.
  bool WaitForClose() {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return true;
    }
    return false;
  }
  void Write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Hands the socket to another owner (an RFB viewer library, say).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A hub on 127.0.0.1 (or another address) and a free port.
class HubStandIn {
 public:
  // On 127.0.0.1, or on ::1.
  explicit HubStandIn(bool ipv6 = false) : ipv6_(ipv6) { Listen(0); }
  // On this IPv4 address (of a namespace the calling thread is in, say).
  explicit HubStandIn(const std::string& ipv4) : ipv4_(ipv4) { Listen(0); }
  ~HubStandIn() { Close(); }

  // Out of reach: connections are refused until Reachable, which listens on
  // the same port again.
  void Unreachable() { Close(); }
  bool Reachable() { return fd_ >= 0 || Listen(port_); }

  unsigned short Port() const { return port_; }
  // The next connection; null after the limit.
  std::unique_ptr<HubPeer> Accept() {
    pollfd p{fd_, POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit);
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer < 0 ? nullptr : std::make_unique<HubPeer>(peer);
  }

 private:
  bool Listen(unsigned short port) {
    fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port again while connections of the earlier listener wait out
    // their close.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6_) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      addr->sin6_port = htons(port);
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      ::inet_pton(AF_INET, ipv4_.c_str(), &addr->sin_addr);
      addr->sin_port = htons(port);
      len = sizeof *addr;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd_, 8) != 0) {
      Close();
      return false;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len);
    port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool ipv6_ = false;
  std::string ipv4_ = "127.0.0.1";
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A hub response frame: length, version 01 00, code, description.
inline std::string HubResponse(unsigned code, const std::string& description, unsigned char versionMinor = 0) {
  const std::size_t frame = 6 + description.size();
  std::string out;
  out += static_cast<char>((frame >> 8) & 0xff);
  out += static_cast<char>(frame & 0xff);
  out += '\x01';
  out += static_cast<char>(versionMinor);
  out += static_cast<char>((code >> 8) & 0xff);
  out += static_cast<char>(code & 0xff);
  out += static_cast<char>((description.size() >> 8) & 0xff);
  out += static_cast<char>(description.size() & 0xff);
  return out + description;
}

// The request the session sends for these ids.
inline std::string HubRequest(const std::string& appId, const std::string& hostId) {
  std::string out;
  const std::size_t total = 8 + appId.size() + hostId.size();
  out += static_cast<char>(total >> 8);
  out += static_cast<char>(total & 0xff);
  out += "IN";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(appId.size() >> 8);
  out += static_cast<char>(appId.size() & 0xff);
  out += appId;
  out += static_cast<char>(hostId.size() >> 8);
  out += static_cast<char>(hostId.size() & 0xff);
  return out + hostId;
}

}  // namespace testsupport
