#pragma once
// Inbound plain TCP connections on the reactor strategy. Open, Close and
// GetPort may be called from any thread; accepts run on the I/O thread. A
// closed listener can be opened again. Once Close returns the acceptor is
// not called again: off the I/O thread, Close waits for an accept that is
// being handed to it.

#include <memory>

#include "net/IListener.h"

namespace transport::detail {
class ReactorAcceptor;
}

class TCPListener : public IListener {
 public:
  TCPListener();
  ~TCPListener() override;
  bool Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) override;
  void Close() override;
  unsigned short GetPort() override;

 private:
  std::shared_ptr<transport::detail::ReactorAcceptor> acceptor_;
};
