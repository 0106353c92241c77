#pragma once
// Outbound connections on the proactor strategy, plain or TLS (a TLS
// connection verifies the server's chain and name, the host of the address
// text or the numeric address, and sends that name). Connect may be called
// from any thread; outcomes arrive on the I/O thread, except an address that
// can't be read or a connect that can't be started, reported on the caller's
// thread before Connect returns (a remote name is looked up on a thread of
// its own, and its connect started back on the I/O thread). Destroying the connector cancels its
// outstanding connects: nothing is reported for them afterwards.

#include <memory>

#include "net/IConnector.h"

namespace transport::detail {

class ProactorConnector : public IConnector {
 public:
  explicit ProactorConnector(bool tls);
  ~ProactorConnector() override;

  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local, const std::string& host) override;

 private:
  struct Attempt;
  struct Attempts;

  // Static: a look-up that ends after the connector starts the connect
  // with what it took along (owned: the connector's attempts).
  static void Start(bool tls, const std::shared_ptr<Attempts>& owned,
                    const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                    const ACE_INET_Addr& local, const std::string& verifyHost);

  const bool tls_;
  std::shared_ptr<Attempts> attempts_;
};

}  // namespace transport::detail
