#pragma once
// A relay on plain sockets of the test between a client and a server on
// 127.0.0.1: it forwards both ways until the client's bytes first hold the
// cut text, then closes both sides of that connection without forwarding
// them, as a server that drops the connection with a request unanswered.
// Later connections are relayed whole. An empty cut text cuts nothing by
// itself; Cut() closes the connection being relayed when the test says.
// One thread of its own relays one connection at a time; it ends with the
// relay.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

class CuttingRelay {
 public:
  CuttingRelay(uint16_t to, std::string cut) : to_(to), cut_(std::move(cut)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || pipe2(stop_, O_CLOEXEC) != 0 ||
        pipe2(cut_pipe_, O_CLOEXEC) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingRelay() {
    if (thread_.joinable()) {
      const char stop = 's';
      EXPECT_EQ(write(stop_[1], &stop, 1), 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1], cut_pipe_[0], cut_pipe_[1]})
      if (fd >= 0) close(fd);
  }
  uint16_t port() const { return port_; }
  int cuts() const { return cuts_.load(); }
  // Closes both sides of the connection being relayed, as soon as the relay
  // thread sees it (the cut is counted then).
  void Cut() {
    const char cut = 'c';
    EXPECT_EQ(write(cut_pipe_[1], &cut, 1), 1);
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }
  static bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  void Run() {
    for (;;) {
      pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(wait, 2, -1) < 0 || wait[1].revents != 0) return;
      const int a = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = Loopback(to_);
      bool open = a >= 0 && connect(b, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
      bool stopping = false;
      std::string fromA;
      while (open) {
        pollfd ends[4] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}, {cut_pipe_[0], POLLIN, 0}};
        if (poll(ends, 4, -1) < 0 || ends[2].revents != 0) {
          stopping = true;
          break;
        }
        char buffer[16384];
        if (ends[3].revents != 0) {
          char cut;
          if (read(cut_pipe_[0], &cut, 1) == 1) ++cuts_;
          break;
        }
        if (ends[0].revents != 0) {
          const ssize_t n = recv(a, buffer, sizeof buffer, 0);
          if (n > 0 && cuts_ == 0) fromA.append(buffer, static_cast<size_t>(n));
          if (n > 0 && cuts_ == 0 && !cut_.empty() && fromA.find(cut_) != std::string::npos) {
            ++cuts_;
            open = false;
          } else {
            open = n > 0 && SendAll(b, buffer, static_cast<size_t>(n));
          }
        }
        if (open && ends[1].revents != 0) {
          const ssize_t n = recv(b, buffer, sizeof buffer, 0);
          open = n > 0 && SendAll(a, buffer, static_cast<size_t>(n));
        }
      }
      if (a >= 0) close(a);
      close(b);
      if (stopping) return;
    }
  }
  uint16_t to_;
  std::string cut_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int cut_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> cuts_{0};
  std::thread thread_;
};
