#pragma once
// The listening socket of the BOSH server and its accept loop: every
// accepted connection gets TCP_NODELAY and starts reading. Pending accepts
// hold the server, so close() (or the owner's destruction calling it) is
// what ends the loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "bosh/server/http_connection.h"

namespace http {

class server : public std::enable_shared_from_this<server> {
 public:
  // Resolves, opens, binds and listens; throws boost::system::system_error.
  server(boost::asio::io_context& io, const std::string& address, const std::string& port, request_handler handler);
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Starts the accept loop; separate from construction because pending
  // accepts hold the server.
  void start();
  void close();
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

 private:
  void start_accept();
  void handle_accept(const boost::system::error_code& error);

  boost::asio::io_context& io_;
  // The acceptor is touched on this strand only.
  boost::asio::io_context::strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  request_handler request_handler_;
  std::shared_ptr<connection> new_connection_;
  boost::asio::ip::tcp::endpoint local_endpoint_;
};

}  // namespace http
