#pragma once
// Inbound connections on the proactor strategy, plain or TLS (the server
// handshake runs inside each new connection before the acceptor is asked).
// Open, Close and GetPort may be called from any thread; accepts complete on
// the I/O thread. A closed listener can be opened again.

#include <atomic>
#include <memory>

#include "net/IListener.h"

namespace transport::detail {

class ProactorListener : public IListener {
 public:
  explicit ProactorListener(bool tls);
  ~ProactorListener() override;
  bool Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) override;
  void Close() override;
  unsigned short GetPort() override;

 private:
  struct State;

  const bool tls_;
  std::shared_ptr<State> state_;  // the caller's threads only
  std::atomic<unsigned short> port_{0};
};

}  // namespace transport::detail
