#pragma once
// A TLS connection straight to a host: lookup, TCP connect to the looked-up
// addresses in turn, TLS client handshake (TLS 1.2 or later, the server's
// certificate chain and host name verified, the host name sent as SNI),
// then TCP_NODELAY. The connect callback gets true once the handshake has
// succeeded. Threads and ownership as SSLConnectionImpl.

#include <memory>
#include <string>

#include "transport/SSLConnectionImpl.h"

namespace net {
class TlsContext;
}

namespace norv::transport::impl {

class SSLClientConnectionImpl : public SSLConnectionImpl {
 public:
  // tls: the client context to make sessions from (the process-wide one
  // when null); it must outlive the connection's constructor only.
  SSLClientConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name,
                          ::net::TlsContext* tls = nullptr);

  void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) override;
  // Verifies the peer for host (a name or an IP address) and sends it as SNI
  // when it is a name; then runs the client handshake.
  void StartHandshake(const std::string& host, const ConnectCallback& callback);

  struct Handlers;
};

}  // namespace norv::transport::impl
