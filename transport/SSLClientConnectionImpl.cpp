/*
 * Carries a client connection from a host name to a finished TLS session in a chain of
 * asynchronous steps: lookup, TCP connect, handshake. Each step's completion lands in a static
 * Handlers function, which either goes on to the next step or tells the connect callback false and
 * stops. The completion lambdas hold a shared pointer to the connection, so it lives until the
 * chain ends, and carry host and callback along by value. A close can fall between two steps, so
 * each handler checks IsClosed besides the error code. StartHandshake can also be entered directly
 * once the socket was brought up another way.
 */
#include "transport/SSLClientConnectionImpl.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>

#include "log/Log.h"
#include "net/DetachedResolve.h"
#include "net/TlsContext.h"
#include "net/detail/TlsEndpoint.h"
#include "transport/detail/TlsIo.h"

namespace norv::transport::impl {

namespace {
constexpr char kClass[] = "norv::transport::impl::SSLClientConnectionImpl::";
}

// The completion steps, as static members of a nested type: they can reach the connection's
// protected members, while the lambdas pass the owning pointer explicitly.
struct SSLClientConnectionImpl::Handlers {
  static void async_resolve_handler(const std::shared_ptr<SSLClientConnectionImpl>& self,
                                    const boost::system::error_code& error,
                                    const boost::asio::ip::tcp::resolver::results_type& results,
                                    const std::string& host, const ConnectCallback& callback);
  static void async_connect_handler(const std::shared_ptr<SSLClientConnectionImpl>& self,
                                    const boost::system::error_code& error, const std::string& host,
                                    const ConnectCallback& callback);
  static void async_handshake_handler(const std::shared_ptr<SSLClientConnectionImpl>& self,
                                      const boost::system::error_code& error, const std::string& host,
                                      const ConnectCallback& callback);
};

SSLClientConnectionImpl::SSLClientConnectionImpl(std::shared_ptr<boost::asio::io_context> io,
                                                 std::string name, ::net::TlsContext* tls)
    : SSLConnectionImpl(std::move(io), std::move(name)) {
  // Either way the SSL_CTX is shared with other users of that TlsContext, so nothing may be
  // changed on it here for this one connection.
  SSL_CTX* shared = (tls != nullptr ? *tls : ::net::TlsContext::Instance()).native_handle();
  // The asio context takes over one reference and gives it back when it
  // goes; the session made from it keeps its own.
  SSL_CTX_up_ref(shared);
  // A local object: its destructor frees one reference when this constructor ends, which would be
  // the TlsContext's own without the line above.
  boost::asio::ssl::context context(shared);
  // The session runs over the base class's io_->stream and has no socket of its own; the TCP
  // connect still works on io_->socket.
  ssl_stream_ = std::make_unique<Tls>(io_->stream, context);
}

void SSLClientConnectionImpl::Connect(const std::string& host, unsigned short port,
                                      const ConnectCallback& callback) {
  // The captured self keeps the connection alive until the lookup answers. shared_from_this needs
  // an object already owned by a shared_ptr, so Connect cannot be called from a constructor.
  auto self = std::static_pointer_cast<SSLClientConnectionImpl>(shared_from_this());
  // Off the context's one resolver thread, which a held name would block.
  ::net::DetachedResolve<boost::asio::ip::tcp>(
      *io_service_, host, std::to_string(port), boost::asio::ip::tcp::resolver::flags(),
      [self, host, callback](const boost::system::error_code& error,
                             const boost::asio::ip::tcp::resolver::results_type& r) {
        Handlers::async_resolve_handler(self, error, r, host, callback);
      });
}

void SSLClientConnectionImpl::Handlers::async_resolve_handler(
    const std::shared_ptr<SSLClientConnectionImpl>& self, const boost::system::error_code& error,
    const boost::asio::ip::tcp::resolver::results_type& results, const std::string& host,
    const ConnectCallback& callback) {
  // Closed meanwhile (the connect deadline passed): the socket must not be
  // opened again.
  if (error || results.empty() || self->IsClosed()) {
    // A close during the lookup ends here too, so this line need not mean that the name failed to
    // resolve.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "async_resolve_handler: Cannot resolve the peer address";
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SSLClientConnectionImpl::async_resolve_handler",
                        "Caught exception from connect callback: ");
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kClass << "async_resolve_handler: Peer address: " << results.begin()->endpoint().address();
  // For the connect condition below, which needs no ownership: the completion handler's self
  // already keeps the connection alive.
  std::weak_ptr<SSLClientConnectionImpl> weak = self;
  boost::asio::async_connect(
      self->io_->socket, results,
      [weak](const boost::system::error_code&, const boost::asio::ip::tcp::endpoint&) {
        // Asked before each looked-up address; false skips it. With two addresses and a close
        // during the first attempt, the second is not tried, as trying it would open the closed
        // socket anew.
        const auto owner = weak.lock();
        return owner && !owner->IsClosed();
      },
      [self, host, callback](const boost::system::error_code& e, const boost::asio::ip::tcp::endpoint&) {
        async_connect_handler(self, e, host, callback);
      });
}

void SSLClientConnectionImpl::Handlers::async_connect_handler(
    const std::shared_ptr<SSLClientConnectionImpl>& self, const boost::system::error_code& error,
    const std::string& host, const ConnectCallback& callback) {
  // A close while connecting arrives either as an aborted operation or, when the connect had just
  // completed, as success; IsClosed catches the second case.
  if (error || self->IsClosed()) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "async_connect_handler: Cannot connect to server";
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SSLClientConnectionImpl::async_connect_handler",
                        "Caught exception from connect callback: ");
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kClass << "async_connect_handler: Connected to server successfully";
  self->StartHandshake(host, callback);
}

// The socket must be connected, and a tunnel through a proxy must stand, before this is called.
// host is the name the certificate has to match, so behind a proxy it is the TLS server's, not the
// proxy's.
void SSLClientConnectionImpl::StartHandshake(const std::string& host, const ConnectCallback& callback) {
  // Without the name to match, any certificate of a trusted authority
  // would pass.
  if (!::transport::detail::ConfigureTlsEndpoint(ssl_stream_->stream.native_handle(), true, host)) {
    // The check has to be in place before the handshake begins, since the certificate is verified
    // during it. When it cannot be set up, the connection fails here before a TLS byte is sent.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "StartHandshake: Cannot check the server's certificate against " << host;
    CallConnectCallback(callback, false, "norv::transport::impl::SSLClientConnectionImpl::StartHandshake",
                        "Caught exception from connect callback: ");
    return;
  }
  auto self = std::static_pointer_cast<SSLClientConnectionImpl>(shared_from_this());
  ssl_stream_->stream.async_handshake(boost::asio::ssl::stream_base::client,
                                      [self, host, callback](const boost::system::error_code& error) {
                                        Handlers::async_handshake_handler(self, error, host, callback);
                                      });
}

void SSLClientConnectionImpl::Handlers::async_handshake_handler(
    const std::shared_ptr<SSLClientConnectionImpl>& self, const boost::system::error_code& error,
    const std::string& host, const ConnectCallback& callback) {
  // Comes first, on success and failure alike: a timeout left running could still close the
  // connection after its user was told true.
  self->CancelConnectTimeout();
  if (error || self->IsClosed()) {
    // The server and why: a refused certificate is the company's to mend.
    const long verify = SSL_get_verify_result(self->ssl_stream_->stream.native_handle());
    // The certificate's verdict is added only when the handshake failed and the verdict is not
    // X509_V_OK; a close that met a successful handshake reads "closed" alone.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "async_handshake_handler: SSL handshake failed with " << host << ": "
        << (error ? error.message() : std::string("closed"))
        << (error && verify != X509_V_OK ? std::string(" / ") + X509_verify_cert_error_string(verify)
                                         : std::string());
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SSLClientConnectionImpl::async_handshake_handler",
                        "Caught exception from connect callback: ");
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kClass << "async_handshake_handler: SSL handshake successful";
  // A failure to set the option is only logged: the session works without it, but small writes may
  // then be held back for a while.
  boost::system::error_code noDelay;
  self->io_->socket.set_option(boost::asio::ip::tcp::no_delay(true), noDelay);
  if (noDelay) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "async_handshake_handler: Failed to set TCP no delay option";
  }
  // Told last, with the handshake done and the socket option tried, so the callback may start
  // reading and writing at once.
  CallConnectCallback(callback, true,
                      "norv::transport::impl::SSLClientConnectionImpl::async_handshake_handler",
                      "Caught exception from connect callback: ");
}

}  // namespace norv::transport::impl
