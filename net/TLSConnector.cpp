#include "net/TLSConnector.h"

#include <ace/INET_Addr.h>

#include "net/IConnectResultHandler.h"
#include "net/TlsContext.h"
#include "net/detail/ConnectOperation.h"
#include "net/detail/ReactorConnection.h"
#include "net/detail/TLS_HandshakeHandler.h"

TLSConnector::TLSConnector(ssl_ctx_st* context) : context_(context) {}

void TLSConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                           const std::string& local) {
  ACE_INET_Addr remoteAddress;
  ACE_INET_Addr localAddress;
  std::string host;
  if (!transport::detail::ParseAddress(remote, remoteAddress, &host) ||
      (!local.empty() && !transport::detail::ParseAddress(local, localAddress, nullptr))) {
    if (handler) handler->ConnectFailed();
    return;
  }
  if (host.empty()) host = remoteAddress.get_host_addr();
  Start(handler, remoteAddress, localAddress, host);
}

void TLSConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local) {
  Start(handler, remote, local, remote.get_host_addr());
}

void TLSConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local, const std::string& host) {
  Start(handler, remote, local, host.empty() ? std::string(remote.get_host_addr()) : host);
}

void TLSConnector::Start(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                         const ACE_INET_Addr& local, const std::string& verifyHost) {
  using transport::detail::TLSConnection;
  auto connection = std::make_shared<TLSConnection>(handler);
  ssl_ctx_st* context = context_ != nullptr ? context_ : net::TlsContext::Instance().native_handle();
  transport::detail::ConnectOperation::Start(
      "TLSConnector", remote, local,
      [connection, context, verifyHost](int fd) {
        transport::detail::TLS_HandshakeHandler::Start(fd, context, true, verifyHost,
                                                       [connection](int handshaken, ssl_st* ssl) {
                                                         if (ssl == nullptr) {
                                                           connection->FailBeforeOpen();
                                                           return;
                                                         }
                                                         connection->stream().Attach(handshaken, ssl);
                                                         connection->Open();
                                                       });
      },
      [connection] { connection->FailBeforeOpen(); });
}
