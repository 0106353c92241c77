#pragma once
// A plain TCP connection whose Connect opens an HTTP CONNECT tunnel through
// the proxy of the server settings to the server host and port of those
// settings (Connect's own host and port are ignored); reads and writes then
// pass through the tunnel (and the TLS to an https:// proxy). Threads and ownership as SocketConnectionImpl.

#include <memory>

#include "transport/ProxyConnectSettings.h"
#include "transport/TcpConnectionImpl.h"
#include "transport/TransportServerConfig.h"

namespace net {
class TlsContext;
}

namespace norv::transport::impl {

class ProxyClientImpl : public TcpConnectionImpl {
 public:
  // tls: the client context for the TLS to an https:// proxy (the
  // process-wide one when null); it must outlive the connection.
  ProxyClientImpl(std::shared_ptr<boost::asio::io_context> io, const TransportServerConfig& config,
                  ::net::TlsContext* tls = nullptr);

  void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) override;
  TransportType GetType() override { return TRANSPORT_TCP_OVER_PROXY; }
  // No TCP option is set on a tunnel.
  void OnSetOptionsAfterrConnect() override {}

  virtual void StartProxyConnect();
  virtual void OnProxyConnect(bool ok);
  proxy::ProxyConnectSettings GetProxyConnectSettings() const;

 private:
  TransportServerConfig server_config_;
  ::net::TlsContext* tls_;
  ConnectCallback connect_cb_;
};

}  // namespace norv::transport::impl
