#pragma once
// The server end of a real loopback TCP connection, driven with plain
// blocking calls from the test thread. Every wait is bounded; a time-out
// fails the calling test instead of hanging it.

#include <cstdint>
#include <string>

namespace transporttest {

class LoopbackPeer {
 public:
  // Listens on 127.0.0.1 on a free port.
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts the one client; false on time-out.
  bool Accept();
  // Exactly n bytes; fewer when the time-out passes or the client closes.
  std::string Read(std::size_t n);
  // Whether any byte arrives within limitMs.
  bool HasData(int limitMs);
  void Write(const std::string& bytes);
  void Close();

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

// Four header bytes (channel and length, big-endian) and the payload.
std::string Segment(std::uint16_t channel, const std::string& payload);

}  // namespace transporttest
