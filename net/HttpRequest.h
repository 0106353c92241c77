#pragma once
// One HTTP request of the BOSH tunnel. Held by shared pointer; a connection
// keeps its reference until the request has been written.
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpHeaderMap.h"

namespace http {

struct request {
  std::string method;
  std::string uri;             // path, or the absolute form when sent through a proxy
  int http_version_major = 0;  // stored by callers; the wire always says HTTP/1.0
  int http_version_minor = 0;
  header_map headers;
  std::string body;
  std::string content_length_text;  // filled while the wire text is made

  // The wire text as views into this request and into constant texts; the
  // body is not copied. Sets content_length_text when a Content-Length line
  // is generated, so the views stay valid while the request lives unchanged.
  std::vector<std::string_view> to_buffers();
  // The same into out, which is emptied first (its storage kept).
  void to_buffers(std::vector<std::string_view>& out);

  // The same wire text in two parts, for a writer that keeps the first:
  // the request line and header lines, which do not depend on the body,
  // appended to out; then the rest of the head (the Content-Length line the
  // body needs, sets content_length_text, and the blank line) appended to
  // out. The body follows them as it is.
  void head_lines(std::string& out) const;
  void head_end(std::string& out);

 private:
  // Whether a header name holds "Content-Length", which suppresses the
  // generated line.
  bool names_length() const;
};

}  // namespace http
