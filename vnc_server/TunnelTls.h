#pragma once
// A TLS client over a connection that is already open (a proxy's CONNECT
// tunnel): OpenSSL over a memory BIO pair, the ciphertext going out through
// the inner connection. The peer's chain and host name are verified as on
// every client connection of the program (TLS 1.2 or later).
//
// Threads: Start and Feed come from one caller at a time (the owner's event
// queue); AsyncSend and Send from any thread. One mutex guards the TLS
// session and keeps the ciphertext in order; it is held while the inner
// connection queues bytes, never while a caller's completion runs.

#include <memory>
#include <mutex>
#include <string>

#include "net/IConnection.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

class TunnelTls : public IConnection {
 public:
  struct FeedResult {
    std::string plain;     // application bytes that arrived
    bool ready = false;    // the handshake completed in this call
    bool failed = false;   // the handshake or the session failed, or the peer closed
  };

  // context: null for the program's client context. Null when the session
  // cannot be set up for the host. what names the session in the log line
  // of a failed handshake.
  static std::shared_ptr<TunnelTls> Create(std::shared_ptr<IConnection> inner, const std::string& verifyHost,
                                           ssl_ctx_st* context = nullptr,
                                           const std::string& what = "TLS over the proxy tunnel");
  ~TunnelTls() override;

  // Sends the first handshake flight; false when that failed.
  bool Start();
  // Ciphertext from the inner connection.
  FeedResult Feed(const char* data, unsigned length);
  bool IsReady() const;

  // IConnection: plaintext in, through TLS; before the handshake completed
  // nothing is sent (completion SEND_FAILED).
  bool Send(const char* data, unsigned length) override;
  void AsyncSend(const SendPayload& payload, const SendCompletion& completion) override;
  void SuspendReceive() override;
  void ResumeReceive() override;
  void Close() override;
  const ACE_INET_Addr& GetRemoteAddress() const override;
  const ACE_INET_Addr& GetLocalAddress() const override;

 private:
  struct Pending;
  TunnelTls(std::shared_ptr<IConnection> inner, ssl_st* ssl, bio_st* network, std::string what);
  // Queues what TLS produced on the inner connection; mutex_ held.
  bool FlushLocked(const std::shared_ptr<Pending>& pending);

  const std::shared_ptr<IConnection> inner_;
  const std::string what_;
  mutable std::mutex mutex_;
  ssl_st* ssl_;
  bio_st* network_;
  bool ready_ = false;
  bool failed_ = false;
};
