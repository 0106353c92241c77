#pragma once
// One HTTP answer of the BOSH server. Replies are kept by the tunnel for
// retransmission and may be written again on another connection, so writing
// never changes them: the connection forms its own head with keep-alive
// headers (and a Base64 copy of the body) for each write.
#include <cstddef>
#include <memory>
#include <string>

#include "net/HttpHeaderMap.h"

namespace http {

struct reply {
  int status = 0;
  header_map headers;
  std::string content;

  // The stock body of status and one Content-Type text/html header.
  static std::shared_ptr<reply> stock_reply(int status);
  // Status line of status; codes not in the table get the 500 line.
  static const std::string& status_line(int status);

  // Appends Connection: Keep-Alive and Keep-Alive: 300.
  void add_keep_alive();

  // The wire form's head (status line, header lines, the blank line) for a
  // body of content_size bytes, which follows it as it is. One string, so
  // that head and body leave in one gathered write of two buffers. With
  // keep_alive the head is the one add_keep_alive() would give, formed
  // without copying or changing the headers.
  std::string head(std::size_t content_size, bool keep_alive = false) const;
  // The same into out, whose storage is kept.
  void head(std::string& out, std::size_t content_size, bool keep_alive = false) const;
  // The same in two parts, for a writer that keeps the first: the status
  // line and header lines appended to out, true when a header names the
  // length; then the length line a body needs and the blank line.
  bool head_lines(std::string& out, bool keep_alive) const;
  static void head_end(std::string& out, std::size_t content_size, bool names_length);
};

}  // namespace http
