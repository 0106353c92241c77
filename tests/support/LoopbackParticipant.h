#pragma once
// A reflector slot's peer over a real loopback TCP connection, standing in
// for the hub connection: a reader thread hands what the socket receives to
// the slot's OnData, and a writer thread sends what the reflector gives to
// Send and then runs its completion, as the transport's thread does. Lets
// tests attach real RFB viewers (client slots) and hosts (host slots).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>

#include "support/LoopbackPort.h"
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vnc_server/IParticipant.h"

class IReflectorSlot;

namespace testsupport {

// Two ends of one TCP connection on 127.0.0.1; false when it cannot be made.
bool ConnectedTcpPair(int* first, int* second);
// A new connection to 127.0.0.1:port; -1 when none can be made.
int ConnectLoopback(int port);
// Receives exactly length bytes; false when the connection ends first.
bool ReadExactly(int fd, void* buffer, std::size_t length);

class LoopbackParticipant : public IParticipant {
 public:
  // Takes ownership of a connected socket.
  LoopbackParticipant(int fd, std::string token = "Loopback Participant");
  ~LoopbackParticipant() override;
  LoopbackParticipant(const LoopbackParticipant&) = delete;
  LoopbackParticipant& operator=(const LoopbackParticipant&) = delete;

  // Starts both threads; input goes to slot, which is closed when the
  // connection ends or on Stop.
  void Attach(std::shared_ptr<IReflectorSlot> slot);
  // Ends the connection and joins both threads (not from either of them).
  void Stop();
  // Waits until the reader saw the connection end.
  bool WaitClosed(std::chrono::milliseconds limit);

  void Send(const void* bytes, std::size_t length, Completion completion) override;
  void Run(std::function<void()> function) override { function(); }
  std::string GetToken() override { return token_; }

  std::uint64_t BytesSent() const;

 private:
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    Completion completion;
  };
  void ReadLoop();
  void WriteLoop();

  const int fd_;
  const std::string token_;
  std::shared_ptr<IReflectorSlot> slot_;
  std::thread reader_;
  std::thread writer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Outgoing> queue_;
  bool stopping_ = false;
  bool closed_ = false;
  std::uint64_t bytesSent_ = 0;
};

}  // namespace testsupport
