#pragma once
// A TLS connection through the HTTP proxy of the server settings: Connect
// opens a CONNECT tunnel to the TLS host and TLS port of those settings
// (whatever host and port it is given), then runs the TLS handshake inside it,
// verifying the TLS host; behind an https:// proxy that is TLS inside the TLS
// to the proxy. tls must then outlive the connection. Threads and ownership as SSLConnectionImpl.

#include "transport/ProxyConnectSettings.h"
#include "transport/SSLClientConnectionImpl.h"
#include "transport/TransportServerConfig.h"

namespace norv::transport::impl {

class SSLClientProxyConnectionImpl : public SSLClientConnectionImpl {
 public:
  SSLClientProxyConnectionImpl(std::shared_ptr<boost::asio::io_context> io, const TransportServerConfig& config,
                               ::net::TlsContext* tls = nullptr);

  void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) override;
  TransportType GetType() override { return TRANSPORT_SSL_OVER_PROXY; }
  void OnProxyConnect(const ConnectCallback& callback, bool ok);
  proxy::ProxyConnectSettings GetProxyConnectSettings() const;

 private:
  TransportServerConfig server_config_;
  ::net::TlsContext* tls_;
};

}  // namespace norv::transport::impl
