#pragma once
// Outbound plain TCP connections on the reactor strategy. Each connect is
// bounded in time (30 s); the outcome arrives on the I/O thread, except a
// connect that cannot start, reported before Connect returns.

#include "net/IConnector.h"

class TCPConnector : public IConnector {
 public:
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override;
};

namespace transport::detail {
// Reads "host:port" or "port" as an IPv4 address; false when it can't.
// host receives the host part (empty for a port alone).
bool ParseAddress(const std::string& text, ACE_INET_Addr& address, std::string* host);
}  // namespace transport::detail
