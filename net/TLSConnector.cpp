/*
 * Connects over TCP, then runs the client handshake on the same socket, and opens the connection
 * only when both succeed. The overloads differ in where the name to verify comes from and all end
 * in Start. Start is static and works from its arguments alone, so it can run after the connector
 * is gone. A failure of either step ends in FailBeforeOpen on the same connection object.
 */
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
  // The look-up may end after this connector: it takes what it needs along.
  ssl_ctx_st* const context = context_;
  transport::detail::ConnectByText(
      "TLSConnector", handler, remote, local,
      [context, handler](const ACE_INET_Addr& address, const ACE_INET_Addr& localAddress, const std::string& host) {
        Start(context, handler, address, localAddress, host.empty() ? std::string(address.get_host_addr()) : host);
      });
}

void TLSConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local) {
  // No name is known here, so the server's certificate is checked against the numeric address.
  Start(context_, handler, remote, local, remote.get_host_addr());
}

void TLSConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local, const std::string& host) {
  // An empty host falls back to the numeric address, so the name to verify is not left blank.
  Start(context_, handler, remote, local, host.empty() ? std::string(remote.get_host_addr()) : host);
}

void TLSConnector::Start(ssl_ctx_st* own, const std::shared_ptr<IConnectResultHandler>& handler,
                         const ACE_INET_Addr& remote, const ACE_INET_Addr& local, const std::string& verifyHost) {
  using transport::detail::TLSConnection;
  auto connection = std::make_shared<TLSConnection>(handler);
  // Chosen for each connect, so the process-wide context is not touched when the connector has its
  // own. The callback below carries the raw pointer without taking a reference: a caller's context
  // must outlive connects still under way.
  ssl_ctx_st* context = own != nullptr ? own : net::TlsContext::Instance().native_handle();
  transport::detail::ConnectOperation::Start(
      "TLSConnector", remote, local,
      [connection, context, verifyHost](int fd) {
        transport::detail::TLS_HandshakeHandler::Start(fd, context, true, verifyHost,
                                                       [connection](int handshaken, ssl_st* ssl) {
                                                         // A null ssl means the handshake failed; the
                                                         // connection never got a stream, so it is failed
                                                         // rather than closed.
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
