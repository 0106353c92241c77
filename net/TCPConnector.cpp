#include "net/TCPConnector.h"

#include <ace/INET_Addr.h>

#include "net/AddressLookup.h"
#include "net/IConnectResultHandler.h"
#include "net/detail/ConnectOperation.h"
#include "net/detail/ReactorConnection.h"

namespace {

void Start(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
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

}  // namespace

void TCPConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                           const std::string& local) {
  ACE_INET_Addr localAddress;
  if (!local.empty() && !transport::detail::ParseAddress(local, localAddress, nullptr)) {
    if (handler) handler->ConnectFailed();
    return;
  }
  net::LookUpAddress(remote, [handler, localAddress](bool ok, const ACE_INET_Addr& address, const std::string&,
                                                     bool later) {
    if (ok) {
      Start(handler, address, localAddress);
    } else if (later) {
      transport::detail::ReportLookUpFailure("TCPConnector", handler);
    } else if (handler) {
      handler->ConnectFailed();
    }
  });
}

void TCPConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                           const ACE_INET_Addr& local) {
  Start(handler, remote, local);
}
