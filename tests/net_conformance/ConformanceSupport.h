#pragma once
// What the connection-framework tests share: a log capture, a recorder that
// plays acceptor, result handler and connection handler, and blocking
// loopback peers made of plain sockets.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogEngine.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace conformance {

constexpr std::chrono::seconds kWait{testsupport::kHangLimit};

// Every record written while it lives, at every level and category.
using testsupport::LogCapture;

// Records every callback (with the name of the thread it came on) and
// waits for conditions under a time-out.
class Recorder : public IConnectionAcceptor,
                 public IConnectResultHandler,
                 public IConnectionHandler,
                 public std::enable_shared_from_this<Recorder> {
 public:
  // Acceptor / result-handler side: hand out this recorder, or refuse.
  bool refuse = false;
  // Runs in Activate instead of resuming reception (what the client's
  // implementations do).
  std::function<void(const std::shared_ptr<IConnection>&)> onActivate;
  // Called inside HandleInput (on the event-loop thread).
  std::function<void(const char*, unsigned)> onInput;

  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) override;
  std::shared_ptr<IConnectionHandler> ConnectComplete(
      const std::shared_ptr<IConnection>& connection) override;
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override;
  void ConnectFailed() override;
  void Open(const std::shared_ptr<IConnection>& connection) override;
  void ConnectionClosed() override;
  void HandleInput(const char* data, unsigned length) override;

  int accepts() const;
  int activates() const;
  int connectFailed() const;
  int connectCompletes() const;
  int closes() const;
  std::string input() const;
  std::shared_ptr<IConnection> connection() const;
  // Names of the threads the callbacks came on, in order ("Accept@IOThread").
  std::vector<std::string> calls() const;
  // Waits until pred (called under the recorder's lock) holds.
  bool WaitUntil(const std::function<bool(const Recorder&)>& pred,
                 std::chrono::milliseconds timeout = kWait) const;
  bool WaitForInput(size_t size, std::chrono::milliseconds timeout = kWait) const;
  void DropConnection();

 private:
  void Note(const std::string& what);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int accepts_ = 0;
  int activates_ = 0;
  int connectFailed_ = 0;
  int connectCompletes_ = 0;
  int closes_ = 0;
  std::string input_;
  std::shared_ptr<IConnection> connection_;
  std::vector<std::string> calls_;
};

// Name of the calling thread.
std::string ThreadName();

// Plain blocking loopback sockets. -1 on failure.
int ListenLoopback(unsigned short& port, int backlog = 16);
// The same on ::1.
int ListenLoopback6(unsigned short& port);
int ConnectLoopback(unsigned short port);
int ConnectLoopback6(unsigned short port);
int AcceptOne(int listener, std::chrono::milliseconds timeout = kWait);
bool SendAll(int fd, const std::string& data);
// Reads until size bytes arrived, the peer closed, or the time-out passed.
std::string RecvUpTo(int fd, size_t size, std::chrono::milliseconds timeout = kWait);
// True when the peer closed (0-byte read) within the time-out.
bool WaitPeerClosed(int fd, std::chrono::milliseconds timeout = kWait);
std::string Pattern(size_t size, unsigned seed = 0);
std::shared_ptr<class CByteStorage> Payload(const std::string& bytes);

}  // namespace conformance
