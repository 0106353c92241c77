/*
 * Listens through a ReactorAcceptor whose callback wraps each accepted socket in a TCPConnection
 * and opens it. The acceptor is kept only once it listens.
 */
#include "net/TCPListener.h"

#include <ace/INET_Addr.h>

#include "net/detail/NetLog.h"
#include "net/detail/ReactorAcceptor.h"
#include "net/detail/ReactorConnection.h"

TCPListener::TCPListener() = default;

TCPListener::~TCPListener() { Close(); }

bool TCPListener::Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) {
  // The old acceptor goes first, so a failed Open leaves the listener closed, not on its former
  // port.
  Close();
  using transport::detail::TCPConnection;
  auto reactorAcceptor =
      std::make_shared<transport::detail::ReactorAcceptor>([acceptor](int fd, const auto&) {
        // The acceptor is a plain pointer here: its owner must keep it alive until Close has
        // returned.
        auto connection = std::make_shared<TCPConnection>(acceptor);
        connection->stream().Attach(fd);
        connection->Open();
      });
  if (!reactorAcceptor->Open(local)) {
    LogError("Failed to open TCP acceptor at port %s", transport::detail::AddressText(local).c_str());
    return false;
  }
  acceptor_ = std::move(reactorAcceptor);
  return true;
}

void TCPListener::Close() { transport::detail::Retire(std::move(acceptor_)); }

unsigned short TCPListener::GetPort() { return acceptor_ ? acceptor_->GetPort() : 0; }
