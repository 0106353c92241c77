#include "bosh/server/http_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <utility>

#include "bosh/common/logger.h"

namespace http {

server::server(boost::asio::io_context& io, const std::string& address, const std::string& port,
               request_handler handler)
    : io_(io), strand_(io), acceptor_(io), request_handler_(std::move(handler)) {
  boost::asio::ip::tcp::resolver resolver(io);
  const boost::asio::ip::tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  local_endpoint_ = acceptor_.local_endpoint();
}

void server::start() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->start_accept(); });
}

void server::close() {
  boost::asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void server::start_accept() {
  if (!acceptor_.is_open()) return;
  new_connection_ = std::make_shared<connection>(io_, request_handler_);
  acceptor_.async_accept(new_connection_->socket(),
                         boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e) {
                           self->handle_accept(e);
                         }));
}

// Accepting stops at the first error; a connection whose TCP_NODELAY cannot
// be set is dropped and the loop goes on.
void server::handle_accept(const boost::system::error_code& error) {
  if (error) {
    new_connection_.reset();
    return;
  }
  boost::system::error_code e;
  new_connection_->socket().set_option(boost::asio::ip::tcp::no_delay(true), e);
  if (!e) {
    new_connection_->start_read();
  } else {
    BOSH_LOG(1, 2, "HTTP connection error  %1% : %2% ", e.value(), e.message());
  }
  start_accept();
}

}  // namespace http
