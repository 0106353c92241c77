#pragma once
// Inbound TLS connections on the reactor strategy. Each accepted socket runs
// its server handshake without blocking the reactor, bounded in time; only a
// completed handshake makes a connection and reaches the acceptor. Threads
// as TCPListener: once Close returns the acceptor is not called again; a
// handshake that completes later is dropped (its socket closed).

#include <memory>

#include "net/IListener.h"

namespace transport::detail {
class ReactorAcceptor;
}

class TLSListener : public IListener {
 public:
  TLSListener();
  ~TLSListener() override;
  bool Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) override;
  void Close() override;
  unsigned short GetPort() override;

 private:
  std::shared_ptr<transport::detail::ReactorAcceptor> acceptor_;
};
