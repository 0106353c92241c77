#pragma once
// A connection on the proactor strategy, plain or TLS, driven by the
// completions of the loop: one read outstanding at a time into a 64 KiB
// buffer, whose bytes reach the handler in steps of at most 5120, and the
// send queue written from the caller's thread while the queue
// is idle, then continued by write completions on the I/O thread. A TLS
// connection runs its handshake through an OpenSSL memory-BIO pair before it
// opens: a handshake that fails or passes its bound is a failed connect
// (outbound) or a silent close (inbound).
//
// Threads: Open, completions and every change of the read state and of the
// socket happen on the I/O thread (user requests are posted there); sends
// may come from any thread and touch the socket and the TLS session only
// under the connection's stream lock, under which the socket is also
// closed. The connection keeps itself alive from its open until its close.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "net/AsyncSenderReactor.h"
#include "net/Connection.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace transport::detail {

// Test hooks for the bounds of the proactor strategy. connect: 0 leaves the
// connect to the system's own time-out (the default); handshake: 30 s.
struct ProactorLimits {
  static std::atomic<int> connectTimeoutMs;
  static std::atomic<int> handshakeTimeoutMs;
};

class ProactorConnection : public Connection, public std::enable_shared_from_this<ProactorConnection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // A TLS connection needs tlsContext (client or server side, by direction).
  ProactorConnection(bool tls, IConnectionAcceptor* acceptor);
  ProactorConnection(bool tls, const std::shared_ptr<IConnectResultHandler>& resultHandler);
  ~ProactorConnection() override;

  // Outbound TLS: the name the server's certificate must carry, also sent as
  // the server name. Before Open.
  void SetVerifyHost(const std::string& host) { verifyHost_ = host; }

  // I/O thread: takes the connected socket, runs the TLS handshake when there
  // is one, then reports the open.
  void Open(Socket socket, ssl_ctx_st* tlsContext);
  // I/O thread: the socket could not be connected; reports ConnectFailed.
  void FailBeforeOpen();

 protected:
  void DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) override;
  bool DoSend(const char* data, unsigned length) override;
  void DoSuspendReceive() override;
  void DoResumeReceive() override;
  void DoClose() override;
  int DoGetAvailableBytes() override;

 private:
  bool StartTls(ssl_ctx_st* context);
  void Opened();
  void StartRead();
  void OnRead(const boost::system::error_code& error, size_t bytes);
  // TLS: feeds received bytes to the session; false when it failed.
  bool FeedTls(const char* data, size_t bytes, bool& peerClosed);
  // Hands pending bytes to the handler in steps while receiving is on; with
  // firstEvenIfSuspended, one step even when suspended (a read that was
  // outstanding at the suspension is delivered, as a single read was).
  void DeliverPending(bool firstEvenIfSuspended);
  size_t PendingBytes() const;
  void AfterSend(AsyncSenderReactor::Result result);
  void WantWrite();
  void OnWritable(const boost::system::error_code& error);
  // I/O thread. report: tell the handler.
  void HandleStreamClosed(bool report);
  // A write failed, as on a connection the peer has reset.
  void CloseAfterWriteError();

  // Under lock_: one write of plain bytes (TLS: encrypted first).
  int Write(const char* data, unsigned length);
  // Under lock_: writes pending TLS output; 1 all out, 0 would block, -1 error.
  int FlushLocked();
  // Under lock_: moves what the session produced into the output buffer.
  void DrainSessionLocked();
  bool HasPendingOutput();

  const bool tls_;
  std::string verifyHost_;
  AsyncSenderReactor sender_;
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<boost::asio::steady_timer> handshakeTimer_;

  // The stream lock: the descriptor (sends and close), the TLS session and
  // its pending output.
  std::mutex lock_;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  bio_st* inBio_ = nullptr;   // received bytes for the session (owned by it)
  bio_st* outBio_ = nullptr;  // what the session writes (owned by it)
  std::string cipherOut_;

  // I/O thread only:
  std::shared_ptr<ProactorConnection> self_;
  std::unique_ptr<char[]> readBuffer_;
  size_t readStart_ = 0;  // plain bytes read but not delivered: [start, end)
  size_t readEnd_ = 0;
  std::string inbox_;  // TLS plain text not yet delivered, from inboxStart_
  size_t inboxStart_ = 0;
  bool delivering_ = false;  // a handler call is running: no re-entry, no read
  bool handshaken_ = false;
  bool opened_ = false;
  bool closed_ = false;
  bool suspended_ = true;
  bool reading_ = false;
  bool writeWaiting_ = false;
  // Set by user threads:
  std::atomic<bool> closeRequested_{false};
  // Read by any thread: bytes received but not yet delivered.
  std::atomic<size_t> buffered_{0};
};

}  // namespace transport::detail
