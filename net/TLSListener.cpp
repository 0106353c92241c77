/*
 * Accepts sockets as the plain listener does, but puts a server handshake between the accept and
 * the connection. The handshake may finish long after the accept, even after Close, so its result
 * goes through HandOverLater, which decides whether the acceptor may still be called.
 */
#include "net/TLSListener.h"

#include <ace/INET_Addr.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "net/ListenerTlsContext.h"
#include "net/detail/NetLog.h"
#include "net/detail/ReactorAcceptor.h"
#include "net/detail/ReactorConnection.h"
#include "net/detail/TLS_HandshakeHandler.h"

TLSListener::TLSListener() = default;

TLSListener::~TLSListener() { Close(); }

bool TLSListener::Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) {
  Close();
  using transport::detail::ReactorAcceptor;
  using transport::detail::TLSConnection;
  auto reactorAcceptor =
      std::make_shared<ReactorAcceptor>([acceptor](int fd, const std::weak_ptr<ReactorAcceptor>& from) {
        // The server side verifies no peer name, hence the empty string.
        transport::detail::TLS_HandshakeHandler::Start(
            fd, transport::ListenerTlsContext::Get().get(), false, std::string(),
            [acceptor, from](int handshaken, ssl_st* ssl) {
              if (ssl == nullptr) return;  // the acceptor never hears of it
              // The weak reference lets a pending handshake outlive the listener's acceptor
              // without keeping it alive. The function captures by reference, so it has to run
              // before HandOverLater returns; true means the connection now has the socket and its
              // ssl.
              const bool handedOver = ReactorAcceptor::HandOverLater(from, [&] {
                auto connection = std::make_shared<TLSConnection>(acceptor);
                connection->stream().Attach(handshaken, ssl);
                connection->Open();
              });
              if (handedOver) return;
              // The listener closed during the handshake: its owner may have let
              // the acceptor go.
              NET_LOGF(norv::log::DEBUG, "TLSListener: handshake of socket %d done after close - dropped",
                       handshaken);
              // Not handed over, both still belong to this callback. The ssl is freed first
              // because it refers to the socket.
              SSL_free(ssl);
              ::close(handshaken);
            });
      });
  if (!reactorAcceptor->Open(local)) {
    LogError("Failed to open TLS acceptor at port %s", transport::detail::AddressText(local).c_str());
    return false;
  }
  acceptor_ = std::move(reactorAcceptor);
  return true;
}

void TLSListener::Close() { transport::detail::Retire(std::move(acceptor_)); }

unsigned short TLSListener::GetPort() { return acceptor_ ? acceptor_->GetPort() : 0; }
