#include "net/TCPConnector.h"

#include <ace/INET_Addr.h>

#include "net/IConnectResultHandler.h"
#include "net/detail/ConnectOperation.h"
#include "net/detail/ReactorConnection.h"

void TCPConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                           const std::string& local) {
  ACE_INET_Addr remoteAddress;
  ACE_INET_Addr localAddress;
  if (!transport::detail::ParseAddress(remote, remoteAddress, nullptr) ||
      (!local.empty() && !transport::detail::ParseAddress(local, localAddress, nullptr))) {
    if (handler) handler->ConnectFailed();
    return;
  }
  Connect(handler, remoteAddress, localAddress);
}

void TCPConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local) {
  using transport::detail::TCPConnection;
  auto connection = std::make_shared<TCPConnection>(handler);
  transport::detail::ConnectOperation::Start(
      "TCPConnector", remote, local,
      [connection](int fd) {
        connection->stream().Attach(fd);
        connection->Open();
      },
      [connection] { connection->FailBeforeOpen(); });
}
