#pragma once
// The listening socket of the BOSH server and its accept loop: every
// accepted connection gets TCP_NODELAY and starts reading. An accept that
// fails for want of descriptors or memory pauses the loop (100 ms doubling
// to 1 s, one warning per pause) instead of ending it. Pending accepts hold
// the server; close() ends the loop and has released the port when it
// returns, whether or not the io_context still runs.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "bosh/server/http_connection.h"
#include "net/detail/AcceptBackoff.h"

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
  // Both with mutex_ held.
  void start_accept();
  void pause(const boost::system::error_code& error);
  void handle_accept(const std::shared_ptr<connection>& accepted, const boost::system::error_code& error);

  boost::asio::io_context& io_;
  // Guards everything below it: close() may come from any thread.
  std::mutex mutex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_timer_;
  transport::detail::AcceptBackoff backoff_;
  bool closed_ = false;
  request_handler request_handler_;
  boost::asio::ip::tcp::endpoint local_endpoint_;
};

}  // namespace http
