#pragma once
// An in-process HTTP server on 127.0.0.1 (ephemeral port) for the client
// tests. Each accepted connection runs the test's script on its own thread;
// the script reads whole requests and writes exact bytes.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestPeers.h"
#include "tests/support/HangLimit.h"  // also built into the benchmarks

namespace nettest {

class FakeHttpServer {
 public:
  class Conn {
   public:
    explicit Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    // One whole request (headers and Content-Length body); empty when the
    // peer closed or nothing came within 10 s.
    std::string ReadRequest() {
      auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      for (;;) {
        std::size_t head_end = buffer_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          std::size_t at = buffer_.find("Content-Length: ");
          if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16));
          if (buffer_.size() >= head_end + 4 + length) {
            std::string request = buffer_.substr(0, head_end + 4 + length);
            buffer_.erase(0, request.size());
            return request;
          }
        }
        if (stop_ || std::chrono::steady_clock::now() > deadline) return std::string();
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char chunk[8192];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return std::string();
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    bool Send(const std::string& bytes) { return SendAll(fd_, bytes); }
    // Waits until the peer's kernel holds every byte sent (true: a read there
    // now finds them), or the hang limit passes (false).
    bool WaitDelivered() {
      auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      for (;;) {
        int unacknowledged = 0;
        if (ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) return true;
        if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Waits until the peer closes (true) or 10 s pass (false).
    bool WaitPeerClosed() {
      auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      while (std::chrono::steady_clock::now() < deadline && !stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return true;
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
      return false;
    }
    // Blocks until the server stops (holds the connection open, silent).
    void Hold() {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          char chunk[4096];
          if (recv(fd_, chunk, sizeof(chunk), 0) <= 0) return;
        }
      }
    }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
    std::string buffer_;
  };

  using Script = std::function<void(Conn&)>;

  // On 127.0.0.1, or on ::1; on a free port unless one is given.
  explicit FakeHttpServer(Script script, bool ipv6 = false, std::uint16_t fixedPort = 0) : script_(std::move(script)) {
    if (ipv6) {
      listen_fd_ = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(fixedPort);
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      socklen_t len = sizeof(a);
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(fixedPort);
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      socklen_t len = sizeof(a);
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    listen(listen_fd_, 16);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeHttpServer() {
    stop_ = true;
    accept_thread_.join();
    close(listen_fd_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ++accepted_;
      workers_.emplace_back([this, fd] {
        Conn c(fd, stop_);
        script_(c);
        close(fd);
      });
    }
  }
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

}  // namespace nettest
