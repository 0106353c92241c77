/*
 * Makes a connection object first and opens it once a socket is connected for it. Both overloads
 * end in the same Start, the text one by way of ConnectByText.
 */
#include "net/TCPConnector.h"

#include <ace/INET_Addr.h>

#include "net/IConnectResultHandler.h"
#include "net/detail/ConnectOperation.h"
#include "net/detail/ReactorConnection.h"

namespace {

void Start(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
           const ACE_INET_Addr& local) {
  using transport::detail::TCPConnection;
  // Made before any socket exists, so that a connect that fails also has an object to report
  // through; the two callbacks share it and keep it alive.
  auto connection = std::make_shared<TCPConnection>(handler);
  transport::detail::ConnectOperation::Start(
      "TCPConnector", remote, local,
      [connection](int fd) {
        connection->stream().Attach(fd);
        connection->Open();
      },
      [connection] { connection->FailBeforeOpen(); });
}

}  // namespace

void TCPConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                           const std::string& local) {
  transport::detail::ConnectByText(
      "TCPConnector", handler, remote, local,
      [handler](const ACE_INET_Addr& address, const ACE_INET_Addr& localAddress, const std::string&) {
        // Captures the handler but not this, so the look-up does not depend on the connector's
        // lifetime.
        Start(handler, address, localAddress);
      });
}

void TCPConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local) {
  Start(handler, remote, local);
}
