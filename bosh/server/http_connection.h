#pragma once
// One accepted TCP connection of the BOSH server: answers the socket-policy
// request of a new connection, parses HTTP requests (Base64 bodies for
// "text/plain"), hands each to the request handler with a reply handler, and
// writes replies one at a time in the order they are given. Connections are
// persistent; one ends when a read fails and lives on while a write or a
// reply handler holds it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "bosh/server/http_reply.h"
#include "bosh/server/http_request_parser.h"
#include "net/HttpRequest.h"

namespace http {

// Callable once, from any thread; runs on the receiving connection's strand.
using reply_handler = std::function<void(std::shared_ptr<reply>)>;
using request_handler = std::function<void(const request&, reply_handler&)>;

class connection : public std::enable_shared_from_this<connection> {
 public:
  static constexpr std::size_t read_size = 8192;
  // The socket-policy request with its terminating NUL.
  static const std::string& policy_request();
  // The answer for a listener on port (without the trailing NUL).
  static std::string policy_document(unsigned short port);

  connection(boost::asio::io_context& io, request_handler handler);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  void start_read();

 private:
  struct pending_write {
    std::shared_ptr<reply> formed;  // null for a policy answer
    std::string raw;
  };

  void handle_read(const boost::system::error_code& error, std::size_t n);
  // Bytes of one read that the policy check passed on.
  void parse(const char* data, std::size_t n);
  void send_policy();
  void handle_reply(const std::shared_ptr<reply>& r, bool base64);
  void enqueue(pending_write w);
  void write_next();
  void handle_write(const boost::system::error_code& error);

  boost::asio::io_context::strand strand_;
  boost::asio::ip::tcp::socket socket_;
  request_handler request_handler_;
  std::array<char, read_size> buffer_;
  request request_;
  request_parser parser_;
  std::string policy_text_;
  bool policy_pending_ = true;
  std::deque<pending_write> writes_;
};

}  // namespace http
