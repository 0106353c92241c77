/*
 * Connects through an HTTP proxy by lending the connection's own stream to a ProxyConnect, which
 * performs the steps on it. Connect parks the user's callback, StartProxyConnect builds and starts
 * the steps, and their result returns through OnProxyConnect, which hands it to that callback.
 */
#include "transport/ProxyClientImpl.h"

#include "transport/ProxyConnect.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::impl {

ProxyClientImpl::ProxyClientImpl(std::shared_ptr<boost::asio::io_context> io,
                                 const TransportServerConfig& config, ::net::TlsContext* tls)
    : TcpConnectionImpl(std::move(io), "TCP_OVER_PROXY"), server_config_(config), tls_(tls) {}

void ProxyClientImpl::Connect(const std::string&, unsigned short, const ConnectCallback& callback) {
  connect_cb_ = callback;
  StartProxyConnect();
}

void ProxyClientImpl::StartProxyConnect() {
  auto self = std::static_pointer_cast<ProxyClientImpl>(shared_from_this());
  std::weak_ptr<ProxyClientImpl> weak = self;
  // The steps work on references into this connection, so their result handler holds it strongly
  // until they report. The connection keeps no pointer back, so no cycle forms.
  auto steps = std::make_shared<proxy::ProxyConnect>(
      io_service_, io_->stream, GetProxyConnectSettings(),
      [self](bool ok, const std::string& tunnelBytes) {
        // Read before anything the socket holds: a server may speak first.
        if (ok) self->SetEarlyBytes(tunnelBytes);
        self->OnProxyConnect(ok);
      },
      [weak] {
        const auto owner = weak.lock();
        return !owner || owner->IsClosed();
      });
  steps->Start();
}

void ProxyClientImpl::OnProxyConnect(bool ok) {
  CancelConnectTimeout();
  ConnectCallback callback;
  // Swapped out first: the member is empty when user code runs, so a Connect made from the
  // callback can store its own.
  callback.swap(connect_cb_);
  CallConnectCallback(callback, ok, "norv::transport::impl::ProxyClientImpl::OnProxyConnect",
                      "Caught exception from connect callback: ");
}

proxy::ProxyConnectSettings ProxyClientImpl::GetProxyConnectSettings() const {
  return proxy::ProxyConnectSettings{server_config_.serverHost, server_config_.serverPort,
                                     server_config_.proxyHost,  server_config_.proxyPort,
                                     server_config_.proxyUser,  server_config_.proxyPassword,
                                     server_config_.proxyTls,   tls_};
}

}  // namespace norv::transport::impl
