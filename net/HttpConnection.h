#pragma once
// Socket HTTP client: one TCP connection to the server (or the proxy, when
// one is set) on which every request is written as soon as it arrives;
// responses are matched to requests strictly in order. Connects lazily; one
// resolve/connect at a time, requests arriving meanwhile wait in order.
// All work runs on the connection's strand; callers call set_proxy and
// send_request from it. Owned by shared pointer: every operation in flight
// holds a reference, so the connection outlives its owner until they end.
// Destroying it calls no pending handler. The server's (or proxy's) name is
// looked up on a thread of its own, which nothing waits for (DetachedResolve).
// An https:// proxy is spoken to over TLS, its certificate verified for its
// name against the process's trust set; a failed handshake fails the
// requests, and nothing goes to that proxy in plain text instead.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bosh/common/handler_memory.h"
#include "net/HttpIConnection.h"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace http_client {

class connection : public i_connection, public std::enable_shared_from_this<connection> {
 public:
  // A whole tunnel reply (10 KiB of payload and its head) in one read.
  static constexpr std::size_t kReadBufferSize = 64 * 1024;

  connection(boost::asio::io_context& io, const std::string& host, const std::string& port);
  connection(std::shared_ptr<strand_type> strand, const std::string& host, const std::string& port);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() override;

  void set_proxy(const http_proxy_options& options) override;
  void send_request(std::shared_ptr<http::request> request, response_handler handler,
                    int timeout_ms) override;

  // Tests: replaces name look-up with a fixed list of IPv4 "address", port pairs.
  using resolve_hook = std::function<std::vector<std::pair<std::string, unsigned short>>(
      const std::string& host, const std::string& port)>;
  static void SetResolveHookForTest(resolve_hook hook);

 private:
  using tcp = boost::asio::ip::tcp;
  using proxy_tls = boost::asio::ssl::stream<tcp::socket&>;
  struct pending_entry {
    response_handler handler;
    std::shared_ptr<boost::asio::steady_timer> timer;
    // Kept for the one resend a proxy's first Negotiate challenge asks for.
    std::shared_ptr<http::request> request;
  };

  void connect();
  void handle_resolve(const boost::system::error_code& error, std::vector<tcp::endpoint> endpoints,
                      std::size_t generation);
  void handle_connect(std::vector<tcp::endpoint> endpoints, std::size_t next,
                      const boost::system::error_code& error, std::size_t generation);
  void start_proxy_tls(std::size_t generation);
  void handle_proxy_handshake(const boost::system::error_code& error, std::size_t generation);
  // The socket (and the TLS to the proxy) is ready: the waiting requests go.
  void connected();
  void prepare_for_proxy(http::request& request);
  void send_request_int(std::shared_ptr<http::request> request);
  void write_next();
  bool write_at_once();
  void write_some();
  void handle_write(const boost::system::error_code& error, std::size_t generation);
  void start_read();
  // After a read that left the socket empty: waits until bytes are there,
  // then reads them without blocking.
  void wait_then_read();
  void handle_read(const boost::system::error_code& error, std::size_t bytes, std::size_t generation);
  std::shared_ptr<http::response> next_response();
  static bool keeps_open(const http::response& response);
  // timer: the one that fired, null once its request is gone.
  void response_time_out(const boost::system::error_code& error,
                         const std::shared_ptr<boost::asio::steady_timer>& timer);
  void deliver_front(const boost::system::error_code& error, const std::shared_ptr<http::response>& response);
  void send_error(const boost::system::error_code& error);
  void fail_entries(std::deque<pending_entry>& entries, const boost::system::error_code& error);
  void close_socket();
  bool resend_with_kerberos(const http::response& response, bool keeps_open);

  tcp::socket socket_;
  // The TLS to an https:// proxy over socket_, for the socket's life. Each
  // operation on it holds it too: one still under way when the socket is
  // closed ends on the session it began on.
  std::shared_ptr<proxy_tls> tls_;
  std::deque<pending_entry> pending_;
  std::deque<std::shared_ptr<http::request>> waiting_;   // until the socket is open
  std::deque<std::shared_ptr<http::request>> outgoing_;  // written one after another
  bool connecting_ = false;
  // The proxy asked for Negotiate and the user's ticket serves it: every
  // request carries a Kerberos token of its own.
  bool proxy_negotiate_ = false;
  bool writing_ = false;
  // Counts socket lives; completions of an earlier socket are ignored.
  std::size_t generation_ = 0;
  std::vector<char> read_buffer_;
  // The last read took less than it asked for (or the socket is new), so
  // an immediate read would only come back with nothing.
  bool drained_ = true;
  std::shared_ptr<http::response> last_response_;
  // The request being written, its pieces and the first unwritten one.
  std::shared_ptr<http::request> writing_request_;
  // Its head, before the body.
  std::string head_text_;
  // The head lines of the last request written and what they came from.
  bool head_known_ = false;
  std::string head_method_;
  std::string head_uri_;
  http::header_map head_headers_;
  std::string head_lines_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  std::size_t write_from_ = 0;
  // One read and one write in flight at a time: each chain reuses its block.
  bosh::handler_memory read_memory_;
  bosh::handler_memory write_memory_;
};

}  // namespace http_client
