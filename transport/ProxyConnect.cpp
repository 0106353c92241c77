/*
 * Opens a tunnel through an HTTP proxy on a stream the caller owns: resolve the proxy, connect, do
 * TLS with it if set, then send the request and read the answer, repeating those two while
 * authentication goes on. Each step starts one asynchronous operation whose handler picks the next
 * step, and the reference held by that operation keeps the object alive. The request and the
 * progress of the exchange live in proxy_connect_context_, which is kept across reconnects.
 * Success and failure alike are reported through Finish, at most once.
 */
#include "transport/ProxyConnect.h"

#include <boost/asio/write.hpp>

#include "log/Log.h"
#include "net/DetachedResolve.h"
#include "net/HttpRedact.h"
#include "net/ProxyConnectContext.h"
#include "net/TlsContext.h"
#include "net/detail/ProxyTls.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::proxy {

namespace {
constexpr char kClass[] = "norv::transport::proxy::ProxyConnect::";
}

// The stream and its socket are kept as references and must stay alive until the handler has run;
// the handler can ensure that by owning whatever holds the stream.
ProxyConnect::ProxyConnect(std::shared_ptr<boost::asio::io_context> io, impl::RouteStream& stream,
                           const ProxyConnectSettings& settings, Handler handler, std::function<bool()> isClosed)
    : io_(std::move(io)),
      stream_(stream),
      socket_(stream.socket()),
      settings_(settings),
      handler_(std::move(handler)),
      isClosed_(std::move(isClosed)) {
  create_proxy_connect_context();
}

ProxyConnect::~ProxyConnect() = default;

void ProxyConnect::create_proxy_connect_context() {
  proxy_connect_context_ =
      proxy_connect::CreateContext(settings_.targetHost, std::to_string(settings_.targetPort), settings_.proxyHost,
                                   settings_.proxyUser, settings_.proxyPassword);
  if (proxy_connect_context_) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << kClass << "create_proxy_connect_context: Class proxy_connect::context instantiated";
  } else {
    // Only logged here; Send ends the attempt with a failure when it finds no context.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "create_proxy_connect_context: Cannot obtain an instance of proxy_connect::context class";
  }
}

// Takes the handler out before calling it, so a second Finish does nothing. What the handler
// captured is released on return, and the stream's owner may go with it: callers must return at
// once and not touch stream_ or socket_ again.
void ProxyConnect::Finish(bool ok, const std::string& tunnelBytes) {
  Handler handler;
  handler.swap(handler_);
  if (handler) handler(ok, tunnelBytes);
}

// Completion handlers call this first, because the connection may have been closed while their
// operation was pending. True means the failure is already reported and the caller just returns.
// Without an isClosed_ function nothing counts as closed.
bool ProxyConnect::Abandoned(const char* function) {
  if (!isClosed_ || !isClosed_()) return false;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << function << ": Connection closed, giving up";
  Finish(false);
  return true;
}

void ProxyConnect::Start() {
  // The object must already be held by a shared_ptr; from here on the pending handler holds it, so
  // the creator may drop its own pointer.
  auto self = shared_from_this();
  // Off the context's one resolver thread, which a held name would block.
  ::net::DetachedResolve<boost::asio::ip::tcp>(
      *io_, settings_.proxyHost, std::to_string(settings_.proxyPort), boost::asio::ip::tcp::resolver::flags(),
      [self](const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& results) {
        self->proxy_resolve_handler(error, results);
      });
}

void ProxyConnect::proxy_resolve_handler(const boost::system::error_code& error,
                                         const boost::asio::ip::tcp::resolver::results_type& results) {
  if (Abandoned("proxy_resolve_handler")) return;
  if (error || results.empty()) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "proxy_resolve_handler: Cannot resolve proxy address";
    Finish(false);
    return;
  }
  // Uses the first address found, with the port from the settings. Keeping the endpoint lets a
  // reconnect enter at ConnectToProxy without resolving again.
  const auto address = results.begin()->endpoint().address();
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << kClass << "proxy_resolve_handler: Proxy address: " << address;
  proxy_endpoint_ = boost::asio::ip::tcp::endpoint(address, settings_.proxyPort);
  ConnectToProxy();
}

void ProxyConnect::ConnectToProxy() {
  if (Abandoned("ConnectToProxy")) return;
  // A connection made again starts its TLS to the proxy afresh.
  stream_.UseProxyTls(nullptr);
  // The socket is still open on a reconnect. Closing it is enough to start over, since
  // async_connect opens a closed socket itself with the endpoint's protocol.
  if (socket_.is_open()) {
    boost::system::error_code error;
    socket_.close(error);
    if (error) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << kClass << "ConnectToProxy: Cannot close the socket: " << impl::ErrorCodeText(error);
      Finish(false);
      return;
    }
  }
  auto self = shared_from_this();
  socket_.async_connect(proxy_endpoint_,
                        [self](const boost::system::error_code& error) { self->proxy_connect_handler(error); });
}

void ProxyConnect::proxy_connect_handler(const boost::system::error_code& error) {
  if (Abandoned("proxy_connect_handler")) return;
  if (error) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "proxy_connect_handler: Cannot connect to proxy " << impl::ErrorCodeText(error) << ":"
        << error.message();
    Finish(false);
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kClass << "proxy_connect_handler: Connection to proxy established successfully";
  if (settings_.proxyTls) {
    StartProxyTls();
    return;
  }
  Send();
}

// Names the proxy for log text. A colon in the host marks an IPv6 literal, which is bracketed to
// keep its colons apart from the port's: host p with port 8080 gives p:8080, with the https scheme
// in front when TLS is used.
std::string ProxyConnect::ProxyName() const {
  const bool v6 = settings_.proxyHost.find(':') != std::string::npos;
  return std::string(settings_.proxyTls ? "https://" : "") + (v6 ? "[" + settings_.proxyHost + "]" : settings_.proxyHost) +
         ":" + std::to_string(settings_.proxyPort);
}

void ProxyConnect::StartProxyTls() {
  // The CONNECT carries the login: only to the proxy the setting names.
  std::unique_ptr<impl::RouteStream::ProxyTls> tls = ::transport::detail::MakeProxyTls(
      socket_, settings_.proxyHost, settings_.tls != nullptr ? settings_.tls->native_handle() : nullptr);
  if (!tls) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "StartProxyTls: Cannot check the proxy's certificate against " << settings_.proxyHost;
    Finish(false);
    return;
  }
  // Taken before the move, which changes the owner but not the session's address. The session is
  // installed before the handshake so that a failure can be described from stream_.proxy_tls().
  impl::RouteStream::ProxyTls& session = *tls;
  stream_.UseProxyTls(std::move(tls));
  auto self = shared_from_this();
  session.async_handshake(boost::asio::ssl::stream_base::client,
                          [self](const boost::system::error_code& error) { self->proxy_handshake_handler(error); });
}

void ProxyConnect::proxy_handshake_handler(const boost::system::error_code& error) {
  if (Abandoned("proxy_handshake_handler")) return;
  if (error) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "proxy_handshake_handler: "
        << ::transport::detail::ProxyTlsFailure(ProxyName(), settings_.proxyHost, stream_.proxy_tls(), error)
        << "; the proxy connection ends";
    Finish(false);
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << kClass << "proxy_handshake_handler: TLS to the proxy established";
  Send();
}

void ProxyConnect::Send() {
  // Covers a context that could not be created and one with nothing to send. Passing this check is
  // what lets the send and receive handlers use the context without testing it.
  if (!proxy_connect_context_ || proxy_connect_context_->request.empty()) {
    Finish(false);
    return;
  }
  // async_write needs the bytes in place until it completes, so its handler shares ownership of a
  // copy that changes to the context cannot touch.
  auto request = std::make_shared<std::string>(proxy_connect_context_->request);
  auto self = shared_from_this();
  boost::asio::async_write(stream_, boost::asio::buffer(*request),
                           [self, request](const boost::system::error_code& error, std::size_t) {
                             self->proxy_send_handler(error);
                             (void)request;
                           });
}

void ProxyConnect::proxy_send_handler(const boost::system::error_code& error) {
  if (Abandoned("proxy_send_handler")) return;
  if (error) {
    // A connection lost between two rounds of authentication is not yet a failure while reconnects
    // are left. The context is reset before connecting, because Send takes the next request from
    // it.
    if (proxy_connect_context_->result == proxy_connect::RESULT_CONTINUE &&
        proxy_connect_context_->reconnects_left > 0) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kClass << "proxy_send_handler: Connection to proxy closed on send - reconnecting...";
      proxy_connect_context_->Reset();
      ConnectToProxy();
      return;
    }
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "proxy_send_handler: Error sending to proxy proxy - "
                                                   << impl::ErrorCodeText(error) << ":" << error.message();
    Finish(false);
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << kClass << "proxy_send_handler: HTTP request sent successfully";
  // Asked first so that the masked copy is not built when debug logging is off.
  if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) {
    // The request may carry Proxy-Authorization: its value is masked.
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kClass << "proxy_send_handler: " << http_client::RedactCredentials(proxy_connect_context_->request);
  }
  Receive();
}

// Takes whatever has arrived, up to 1024 bytes, so one answer may need several rounds: 2500 bytes
// take at least three. Each round has its own buffer, kept alive by its handler.
void ProxyConnect::Receive() {
  auto buffer = std::make_shared<std::array<char, 1024>>();
  auto self = shared_from_this();
  stream_.async_read_some(boost::asio::buffer(*buffer),
                          [self, buffer](const boost::system::error_code& error, std::size_t received) {
                            self->proxy_receive_handler(error, received, buffer);
                          });
}

void ProxyConnect::proxy_receive_handler(const boost::system::error_code& error, std::size_t received,
                                         const std::shared_ptr<std::array<char, 1024>>& buffer) {
  if (Abandoned("proxy_receive_handler")) return;
  proxy_connect::context& context = *proxy_connect_context_;
  // A read without bytes is handled like a close. The reconnect rule is the one used after a
  // failed send, for a proxy that takes the request but closes instead of answering.
  if (error || received == 0) {
    if (context.result == proxy_connect::RESULT_CONTINUE && context.reconnects_left > 0) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kClass << "proxy_receive_handler: Connection to proxy closed on read - reconnecting...";
      context.Reset();
      ConnectToProxy();
      return;
    }
    if (error && error != boost::asio::error::eof) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << kClass << "proxy_receive_handler: Error receive HTTP response from proxy - "
          << impl::ErrorCodeText(error) << ":" << error.message();
    } else {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "proxy_receive_handler: Proxy connection closed";
    }
    Finish(false);
    return;
  }
  switch (context.HandleProxyResponse(buffer->data(), received)) {
    case proxy_connect::RESULT_CONNECTED:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kClass << "proxy_receive_handler: Proxy Authentication: successful";
      // Bytes that came in behind the proxy's answer belong to the tunnel. They are already off
      // the stream, so a later read would miss them unless they are passed on here.
      Finish(true, context.tunnel_bytes);
      return;
    case proxy_connect::RESULT_CONTINUE:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kClass << "proxy_receive_handler: Proxy Authentication: in progress";
      // With must_close set the next request needs a new connection; otherwise it goes out on this
      // one.
      if (context.must_close) {
        NORV_LOG(norv::log::INFO, norv::log::GENERAL)
            << kClass << "proxy_receive_handler: TCP connection to proxy is closed by peer. Reconnecting";
        context.Reset();
        ConnectToProxy();
      } else {
        Send();
      }
      return;
    case proxy_connect::RESULT_INCOMPLETE:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kClass << "proxy_receive_handler: HTTP response partially received. Read the next chunk";
      // The answer is still arriving, so reading goes on and no new request is sent.
      Receive();
      return;
    default:
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "proxy_receive_handler: Proxy Authentication: failed";
      Finish(false);
      return;
  }
}

}  // namespace norv::transport::proxy
