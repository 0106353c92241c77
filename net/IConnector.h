#pragma once
// Opens outbound connections. Connect returns at once; the outcome always
// arrives through the handler (see IConnectResultHandler for the thread).

#include <memory>
#include <string>

class ACE_INET_Addr;
class IConnectResultHandler;

class IConnector {
 public:
  virtual ~IConnector() = default;
  // "host:port" or "port" texts, read as IPv4 addresses, or "[address]:port"
  // with an IPv6 address; a text that can't be read fails at once on the
  // caller's thread. A remote host name is looked up on a thread of its own
  // (the caller never waits for the resolver); one that does not resolve
  // fails on the I/O thread. An empty local text means any.
  virtual void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                       const std::string& local) = 0;
  // A default-constructed local address means any local address. A TLS
  // connector verifies the numeric address of remote.
  virtual void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                       const ACE_INET_Addr& local) = 0;
  // The same, for a remote address resolved from host: a TLS connector
  // verifies (and sends) host, the name the caller asked for. Plain
  // connectors ignore it.
  virtual void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                       const ACE_INET_Addr& local, const std::string& host) {
    (void)host;
    Connect(handler, remote, local);
  }
};
