#pragma once
// One accepted TCP connection of the BOSH server: answers the socket-policy
// request of a new connection, parses HTTP requests (Base64 bodies for
// "text/plain"), hands each to the request handler with a reply handler, and
// writes the answers in the order the requests came, whatever order they are
// given in. Connections are persistent; one ends when a read fails and lives
// on while a write or a reply handler holds it.
//
// A client that sends faster than it reads cannot make the server queue
// without bound: while max_queued_answers requests await or hold their
// answer, or max_queued_bytes of answers wait to be written, the connection
// parses and reads nothing more until the client has read.
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "bosh/common/handler_memory.h"
#include "bosh/server/http_reply.h"
#include "bosh/server/http_request_parser.h"
#include "net/HttpRequest.h"

namespace http {

// Callable once, from any thread; runs on the receiving connection's strand.
// The request handler may move it out of its argument to keep it, and may
// take the request's body the same way.
using reply_handler = std::function<void(std::shared_ptr<reply>)>;
using request_handler = std::function<void(request&, reply_handler&)>;

// What the connections of one server have queued, for whoever watches its
// memory: the largest queue any connection reached, and how often one
// stopped reading because of its bound.
struct connection_stats {
  std::atomic<std::size_t> peak_answers{0};
  std::atomic<std::size_t> peak_bytes{0};
  std::atomic<std::uint64_t> reads_held{0};
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  // A whole tunnel request (10 KiB of payload and its head) in one read.
  static constexpr std::size_t read_size = 64 * 1024;
  static constexpr std::size_t max_queued_answers = 32;
  static constexpr std::size_t max_queued_bytes = 256 * 1024;
  // The socket-policy request with its terminating NUL.
  static const std::string& policy_request();
  // The answer for a listener on port (without the trailing NUL).
  static std::string policy_document(unsigned short port);

  connection(boost::asio::io_context& io, request_handler handler,
             std::shared_ptr<connection_stats> stats = nullptr);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  void start_read();

 private:
  // One request's place in the answer order; written once ready.
  struct answer {
    bool ready = false;
    // The head of a reply, or a whole policy answer.
    std::string raw;
    // Whose content follows raw; null for a policy answer.
    std::shared_ptr<const reply> body;
    std::size_t size = 0;
  };

  void handle_read(const boost::system::error_code& error, std::size_t n);
  // After a read that left the socket empty: waits until bytes are there,
  // then reads them without blocking.
  void wait_then_read();
  // Works through the unparsed bytes of the last read while the queue
  // allows, then reads again once they are all taken.
  void proceed();
  bool queue_full() const { return answers_.size() >= max_queued_answers || queued_bytes_ >= max_queued_bytes; }
  // Takes bytes while a socket-policy request may still be arriving.
  void check_policy_request();
  void step_parse();
  void next_request();
  std::uint64_t add_answer();
  void send_policy();
  void handle_reply(std::uint64_t slot, const std::shared_ptr<reply>& r, bool base64);
  void fill(std::uint64_t slot, answer a);
  void write_next();
  // Bytes of the pieces one non-blocking send took; 0 when it failed.
  std::size_t write_at_once(const std::array<boost::asio::const_buffer, 2>& pieces);
  // The front answer is written: its place goes.
  void finish_front();
  void handle_write(const boost::system::error_code& error);
  void note_peaks();

  boost::asio::io_context::strand strand_;
  boost::asio::ip::tcp::socket socket_;
  request_handler request_handler_;
  std::shared_ptr<connection_stats> stats_;
  std::array<char, read_size> buffer_;
  // The last read took less than it asked for (or the socket is new), so
  // an immediate read would only come back with nothing.
  bool drained_ = true;
  std::size_t parse_at_ = 0;
  std::size_t parse_end_ = 0;
  bool reading_ = false;
  bool read_ended_ = false;
  // Reading stopped because the queue is full.
  bool held_ = false;
  // proceed() is running: an answer written meanwhile needs not restart it.
  bool proceeding_ = false;
  request request_;
  request_parser parser_;
  std::string policy_text_;
  bool policy_pending_ = true;
  // Front: the oldest request not yet fully answered.
  std::deque<answer> answers_;
  std::uint64_t first_slot_ = 0;
  std::string spare_head_;
  // The head lines of the last reply written and what they came from.
  bool head_known_ = false;
  int head_status_ = 0;
  header_map head_headers_;
  std::string head_lines_;
  bool head_names_length_ = false;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  // One read and one write in flight at a time: each chain reuses its block.
  bosh::handler_memory read_memory_;
  bosh::handler_memory write_memory_;
};

}  // namespace http
