#pragma once
// One HTTP answer of the BOSH server. Replies are kept by the tunnel for
// retransmission and may be written again on another connection, so writing
// never changes them: the connection forms its own copy with keep-alive
// headers (and Base64) for each write.
#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>
#include <vector>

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

  // The wire form. The buffers refer to this reply, to the status-line table
  // and to content_length_text_, so the reply must outlive the write and stay
  // unchanged until then.
  std::vector<boost::asio::const_buffer> to_buffers();

 private:
  std::string content_length_text_;
};

}  // namespace http
