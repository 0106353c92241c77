#pragma once
// Outbound TLS connections on the reactor strategy: a bounded TCP connect,
// then a non-blocking, bounded client handshake that verifies the server's
// chain and its name (the host of the address text, or the numeric address)
// and sends that name. A failed handshake is a failed connect.

#include "net/IConnector.h"

struct ssl_ctx_st;

class TLSConnector : public IConnector {
 public:
  // context: the client context to use; null means the process-wide one.
  explicit TLSConnector(ssl_ctx_st* context = nullptr);

  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local, const std::string& host) override;

 private:
  // own: the connector's context (null for the process-wide one).
  static void Start(ssl_ctx_st* own, const std::shared_ptr<IConnectResultHandler>& handler,
                    const ACE_INET_Addr& remote, const ACE_INET_Addr& local, const std::string& verifyHost);

  ssl_ctx_st* context_;
};
