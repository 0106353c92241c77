#pragma once
// Incremental parser of HTTP/1.x requests with a Content-Length body, fed
// any split of the byte stream. Bounded: the request line and headers
// together at most max_head_bytes, at most max_header_lines header lines
// (continuations included) and a body of at most max_body_bytes; anything
// beyond, like any byte a state does not allow, makes the request malformed.
#include <boost/logic/tribool.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "net/HttpRequest.h"

namespace http {

class request_parser {
 public:
  static constexpr std::size_t max_head_bytes = 16 * 1024;
  static constexpr int max_header_lines = 100;
  static constexpr std::int64_t max_body_bytes = 4 * 1024 * 1024;

  // true: the request is complete; false: malformed; indeterminate: more
  // bytes needed (all were consumed). The count is the bytes consumed.
  std::pair<boost::tribool, std::size_t> parse(request& req, const char* data, std::size_t size);
  void reset();
  // Empties req's headers, keeping their storage for the requests this
  // parser fills next.
  void recycle(request& req);

 private:
  enum state {
    method_start,
    method,
    uri,
    http_h,
    http_t1,
    http_t2,
    http_p,
    http_slash,
    major_start,
    major,
    minor_start,
    minor,
    line_end,
    header_line_start,
    continuation,
    header_name,
    space_before_value,
    header_value,
    header_line_end,
    head_end,
    body,
  };

  boost::tribool consume(request& req, char c);
  // Bytes of a whole line taken at once from data, or 0.
  std::size_t take_line(request& req, const char* data, std::size_t size);
  std::size_t take_request_line(request& req, const char* data, std::size_t size);
  // Where the current state appends a run of bytes, if it does.
  std::string* run_target(request& req);
  std::size_t run_length(const char* data, std::size_t size) const;
  bool read_content_length(const request& req);
  // Adds value_, trimmed, under name_.
  void add_value(request& req);

  state state_ = method_start;
  std::string name_;
  std::string value_;
  std::int64_t content_left_ = 0;
  std::size_t head_bytes_ = 0;
  int header_lines_ = 0;
  header_spares spares_;
};

}  // namespace http
