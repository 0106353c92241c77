#include "bosh/server/http_server.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <utility>

#include "bosh/common/logger.h"

namespace http {

server::server(boost::asio::io_context& io, const std::string& address, const std::string& port,
               request_handler handler)
    : io_(io), acceptor_(io), pause_timer_(io), request_handler_(std::move(handler)) {
  boost::asio::ip::tcp::resolver resolver(io);
  const boost::asio::ip::tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  local_endpoint_ = acceptor_.local_endpoint();
}

void server::start() {
  boost::asio::post(io_, [self = shared_from_this()] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->start_accept();
  });
}

void server::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  pause_timer_.cancel();
  // Taken out of the reactor first and then closed: closed while a reactor
  // thread may be polling it, the socket, and with it the port, could
  // outlive this call.
  if (acceptor_.is_open()) {
    boost::system::error_code released;
    const int fd = acceptor_.release(released);
    if (!released) ::close(fd);
  }
}

// The accept fills the connection's socket until its handler has run,
// whatever close() does meanwhile: the handler holds the connection.
void server::start_accept() {
  if (closed_) return;
  auto accepting = std::make_shared<connection>(io_, request_handler_);
  boost::asio::ip::tcp::socket& socket = accepting->socket();
  acceptor_.async_accept(socket, [self = shared_from_this(), accepting = std::move(accepting)](
                                     const boost::system::error_code& e) { self->handle_accept(accepting, e); });
}

// A failure of the one pending connection is retried at once; anything else
// would fail again at once, so the loop waits before the next attempt.
void server::pause(const boost::system::error_code& error) {
  const auto wait = backoff_.Next();
  BOSH_LOG(1, 2, "BOSH server: accept failed - %1%:%2%; accepting again in %3% ms", error.value(), error.message(),
           wait.count());
  pause_timer_.expires_after(wait);
  pause_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
    if (e) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->start_accept();
  });
}

// A connection whose TCP_NODELAY cannot be set is dropped and the loop goes
// on.
void server::handle_accept(const std::shared_ptr<connection>& accepted, const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (error) {
    if (transport::detail::IsAcceptRetryable(error.value())) {
      start_accept();
    } else {
      pause(error);
    }
    return;
  }
  backoff_.Reset();
  boost::system::error_code e;
  accepted->socket().set_option(boost::asio::ip::tcp::no_delay(true), e);
  if (!e) {
    accepted->start_read();
  } else {
    BOSH_LOG(1, 2, "HTTP connection error  %1% : %2% ", e.value(), e.message());
  }
  start_accept();
}

}  // namespace http
