#pragma once
// The framework's listener of the tunnelled kind: a BOSH server listener on
// the tunnel's pool, whose inbound sessions become framework connections
// offered to the acceptor given to Open. Once Close returns no session
// reaches that acceptor: Close waits for one being handed over, except
// when called from that hand-over. What makes the connection is
// passed in (the tunnel's connection type lives with the client end).
// Tunnels that ask for TLS inside get the process's listener context
// (ListenerTlsContext) as it is at Open; without one they are refused.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "net/IListener.h"

namespace boost::asio {
class io_context;
}

namespace bosh {
class session;
namespace server {
class listener;
}
}  // namespace bosh

namespace transport {

class BOSHListener : public IListener {
 public:
  // Wraps one inbound session for the acceptor that was set when it arrived.
  using SessionHandler = std::function<void(IConnectionAcceptor* acceptor, const bosh::session& session)>;

  BOSHListener(boost::asio::io_context& io, SessionHandler onSession);
  ~BOSHListener() override;

  bool Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) override;
  void Close() override;
  unsigned short GetPort() override;

  // Tests: called when Close is about to wait for a session being handed
  // over; null removes it.
  static void SetCloseWaitHookForTest(std::function<void()> hook);

 private:
  // Sessions of tunnels still opening after Close are dropped, and Close
  // waits for those being handed over on pool threads, so no session
  // reaches an acceptor that is gone.
  struct Target {
    std::mutex mutex;
    std::condition_variable handedOver;
    IConnectionAcceptor* acceptor = nullptr;
    int handingOver = 0;
  };

  boost::asio::io_context& io_;
  SessionHandler onSession_;
  std::mutex mutex_;
  std::unique_ptr<bosh::server::listener> listener_;
  std::shared_ptr<Target> target_;
};

// Makes Transport::CreateListener(2) build these listeners, each inbound
// session going to onSession.
void InstallBoshListeners(BOSHListener::SessionHandler onSession);
// The same, each inbound session becoming a framework connection offered to
// the listener's acceptor.
void InstallBoshListeners();

}  // namespace transport
