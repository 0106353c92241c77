#pragma once
// Incremental HTTP response parser: status line, headers, and a body taken by
// Content-Length only. Text may arrive in pieces of any size. One strand or
// thread uses a parser at a time; the caller owns the response being filled.
#include <boost/logic/tribool.hpp>
#include <cstddef>
#include <string>

#include "net/HttpHeaderMap.h"

namespace http {
struct response;
}

namespace http_client {

class response_parser {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;
  // The state after a complete response; every byte is refused there.
  static constexpr int kFinished = 21;

  // Feeds bytes one by one and stops at the first complete (true) or
  // malformed (false) result; indeterminate when every byte was taken
  // without one. consumed is the number of bytes fed; the rest belongs to
  // whatever follows. After false, callers start over (reset, new response);
  // after true, further bytes are refused (false) until reset.
  boost::tribool parse(http::response& r, const char* begin, const char* end, std::size_t& consumed);

  // Empties r for the next response, keeping its storage (header entries
  // for this parser's next responses).
  void recycle(http::response& r);

  void reset() {
    state = 0;
    header_bytes_ = 0;
  }

  // Bodies announced larger than this are refused.
  void set_max_body(std::size_t bytes) { max_body_ = bytes; }
  // For replies to CONNECT: a 2xx one ends with its head, whatever length
  // it names, as the bytes after it are the tunnel's.
  void set_connect_replies(bool on) { connect_replies_ = on; }

  int state = 0;
  std::string header_name;
  std::string header_value;
  int body_remaining = 0;

 private:
  boost::tribool consume(http::response& r, char c);
  // Bytes of a whole line taken at once from p, or 0.
  std::size_t take_line(http::response& r, const char* p, std::size_t size);
  std::size_t take_status_line(http::response& r, const char* p, std::size_t size);
  // Where the current state appends a run of bytes, if it does.
  std::string* run_target(http::response& r);
  std::size_t run_length(const char* p, std::size_t size) const;
  boost::tribool evaluate_content_length(http::response& r);

  http::header_spares spares_;
  std::size_t header_bytes_ = 0;
  std::size_t max_body_ = kDefaultMaxBody;
  bool connect_replies_ = false;
};

}  // namespace http_client
