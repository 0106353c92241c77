/*
 * Puts a CONNECT tunnel in front of the TLS handshake that the base class provides. Connect lends
 * the socket's stream to a ProxyConnect, whose single answer arrives in OnProxyConnect; a standing
 * tunnel goes on to StartHandshake, anything else tells the connect callback false. Proxy and
 * target come from the settings copied at construction.
 */
#include "transport/SSLClientProxyConnectionImpl.h"

#include "log/Log.h"
#include "transport/ProxyConnect.h"
#include "transport/detail/TlsIo.h"

namespace norv::transport::impl {

SSLClientProxyConnectionImpl::SSLClientProxyConnectionImpl(std::shared_ptr<boost::asio::io_context> io,
                                                           const TransportServerConfig& config,
                                                           ::net::TlsContext* tls)
    : SSLClientConnectionImpl(std::move(io), "SSL_OVER_PROXY", tls), server_config_(config), tls_(tls) {}

void SSLClientProxyConnectionImpl::Connect(const std::string&, unsigned short,
                                           const ConnectCallback& callback) {
  auto self = std::static_pointer_cast<SSLClientProxyConnectionImpl>(shared_from_this());
  // The handler's strong pointer keeps the connection, and with it the borrowed stream, alive; the
  // closed check needs only a weak one.
  std::weak_ptr<SSLClientProxyConnectionImpl> weak = self;
  auto steps = std::make_shared<proxy::ProxyConnect>(
      io_service_, io_->stream, GetProxyConnectSettings(),
      [self, callback](bool ok, const std::string& tunnelBytes) {
        if (ok && !tunnelBytes.empty()) {
          // The TLS server speaks only after our hello: bytes before it are
          // no TLS record of that server.
          NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
              << "norv::transport::impl::SSLClientProxyConnectionImpl::Connect: " << tunnelBytes.size()
              << " bytes came through the tunnel before the TLS handshake. Giving up the connection.";
          ok = false;
        }
        self->OnProxyConnect(callback, ok);
      },
      [weak] {
        const auto owner = weak.lock();
        // A connection that is gone counts as closed, which ends the steps.
        return !owner || owner->IsClosed();
      });
  steps->Start();
}

void SSLClientProxyConnectionImpl::OnProxyConnect(const ConnectCallback& callback, bool ok) {
  // The tunnel may stand although the connection was closed meanwhile, so ok alone does not permit
  // the handshake.
  if (ok && !IsClosed()) {
    StartHandshake(server_config_.tlsHost, callback);
    return;
  }
  CallConnectCallback(callback, false, "norv::transport::impl::SSLClientProxyConnectionImpl::OnProxyConnect",
                      "Caught exception from connect callback: ");
}

proxy::ProxyConnectSettings SSLClientProxyConnectionImpl::GetProxyConnectSettings() const {
  // Filled by position: the order here must follow the order of the struct's fields.
  return proxy::ProxyConnectSettings{server_config_.tlsHost,   server_config_.tlsPort,
                                     server_config_.proxyHost, server_config_.proxyPort,
                                     server_config_.proxyUser, server_config_.proxyPassword,
                                     server_config_.proxyTls,  tls_};
}

}  // namespace norv::transport::impl
