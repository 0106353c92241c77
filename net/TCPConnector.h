#pragma once
// Outbound plain TCP connections on the reactor strategy. Each connect is
// bounded in time (30 s); the outcome arrives on the I/O thread, except a
// connect that cannot start, reported before Connect returns (or, after the
// look-up of a remote name, on the look-up's thread).

#include "net/IConnector.h"

class TCPConnector : public IConnector {
 public:
  using IConnector::Connect;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override;
};
