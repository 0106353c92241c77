#pragma once
// A TCP relay on 127.0.0.1 (ephemeral port) in front of a server on
// 127.0.0.1 that holds every byte back for a set time in each direction, as
// a long path would: the bytes of a round trip through it arrive twice the
// delay later, and nothing else (bandwidth, other sockets) is slowed. Each
// accepted connection gets a connection of its own to the target; a close
// or half-close reaches the other side after the same delay. The delay is
// real time, so a test judges by what happened (connections, bytes), never
// by how long it took.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class DelayRelay {
 public:
  DelayRelay(std::uint16_t targetPort, std::chrono::milliseconds oneWay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  struct Pipe;

  void Accept();

  std::uint16_t targetPort_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::thread acceptor_;
};

}  // namespace testsupport
