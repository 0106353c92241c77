#pragma once
// The framework's connector through the tunnel: kind 2 carries the stream in
// clear, kind 3 inside TLS (the tunnel's context rebuilt from the process-wide
// client TLS context). With a destination record, Connect asks the BOSH
// server at the record's address to route the tunnel to the Connect address;
// without one, the Connect address is the BOSH server. The outcome arrives on
// a thread of the tunnel's pool, or on the caller's thread when the connect
// cannot start.
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net/IConnector.h"
#include "net/Transport.h"

namespace boost::asio {
class io_context;
}

namespace bosh::client {
class connector;
}

namespace bosh {
class session;
}

namespace transport {

class BOSHConnector : public IConnector {
 public:
  // Throws std::invalid_argument for another kind, std::runtime_error when
  // kind 3 finds no TLS context.
  BOSHConnector(boost::asio::io_context& io, int kind);
  ~BOSHConnector() override;

  void SetProxy(const BoshProxySettings& proxy);
  void SetRoute(const BoshDestination& destination);

  using IConnector::Connect;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override;
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override;

 private:
  struct Route {
    std::string host;
    std::string port;
    bool clear;
  };

  void Start(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& host,
             const std::string& port, const std::string& shown);
  // where: the tunnel's ends and proxy, for the failure line.
  static void OnConnect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& where,
                        const bosh::session& session, const boost::system::error_code& error);

  std::unique_ptr<bosh::client::connector> connector_;
  std::optional<Route> route_;
  // The proxy's address (never its credentials); empty without one.
  std::string proxy_;
};

// "host:port" split at the last colon (so an IPv6 literal keeps its colons;
// brackets are removed); a text without a colon is the port alone.
void SplitHostPort(const std::string& text, std::string& host, std::string& port);

// Makes Transport::CreateBoshConnector build these connectors.
void InstallBoshConnectors();

}  // namespace transport
