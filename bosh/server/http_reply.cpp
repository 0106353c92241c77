/*
 * Forms the wire head of an HTTP answer from a reply's status and headers, and makes stock replies
 * with a small HTML body. head() runs head_lines() and then head_end(); a writer may call the two
 * itself, keep the lines, and add just the length and blank line for a new body. Status lines and
 * stock bodies come from one table, built at first use and only read afterwards.
 */
#include "bosh/server/http_reply.h"

#include <map>

namespace http {

namespace {

// line carries its own CRLF, so head_lines() appends it as it is.
struct status_entry {
  std::string line;
  std::string body;
};

std::string stock_body(const std::string& title, const std::string& heading) {
  return "<html><head><title>" + title + "</title></head><body><h1>" + heading + "</h1></body></html>";
}

const std::map<int, status_entry>& status_table() {
  // Built once, even when threads race for the first call. Nothing is erased later, so the
  // references that entry_of() and status_line() return stay valid while the program runs.
  static const std::map<int, status_entry> table = [] {
    std::map<int, status_entry> t;
    auto add = [&t](int code, const std::string& text, const std::string& heading) {
      t[code] = {"HTTP/1.1 " + std::to_string(code) + " " + text + "\r\n",
                 code == 200 ? std::string() : stock_body(text, heading)};
    };
    add(200, "OK", "");
    add(201, "Created", "201 Created");
    add(202, "Accepted", "202 Accepted");
    add(204, "No Content", "204 Content");
    add(300, "Multiple Choices", "300 Multiple Choices");
    add(301, "Moved Permanently", "301 Moved Permanently");
    add(302, "Moved Temporarily", "302 Moved Temporarily");
    add(304, "Not Modified", "304 Not Modified");
    add(400, "Bad Request", "400 Bad Request");
    add(401, "Unauthorized", "401 Unauthorized");
    add(403, "Forbidden", "403 Forbidden");
    add(404, "Not Found", "404 Not Found");
    add(500, "Internal Server Error", "500 Internal Server Error");
    add(501, "Not Implemented", "501 Not Implemented");
    add(502, "Bad Gateway", "502 Bad Gateway");
    add(503, "Service Unavailable", "503 Service Unavailable");
    return t;
  }();
  return table;
}

const status_entry& entry_of(int status) {
  const auto& table = status_table();
  auto it = table.find(status);
  // An unlisted status such as 418 gets the line and body of 500; at() relies on 500 being in the
  // table.
  return it != table.end() ? it->second : table.at(500);
}

const std::string kColon = ": ";
const std::string kCrlf = "\r\n";
const std::string kContentLength = "Content-Length";

}  // namespace

std::shared_ptr<reply> reply::stock_reply(int status) {
  auto r = std::make_shared<reply>();
  r->status = status;
  r->content = entry_of(status).body;
  add_header(r->headers, "Content-Type", "text/html");
  return r;
}

const std::string& reply::status_line(int status) { return entry_of(status).line; }

void reply::add_keep_alive() {
  add_header(headers, "Connection", "Keep-Alive");
  add_header(headers, "Keep-Alive", "300");
}

std::string reply::head(std::size_t content_size, bool keep_alive) const {
  std::string out;
  head(out, content_size, keep_alive);
  return out;
}

void reply::head(std::string& out, std::size_t content_size, bool keep_alive) const {
  out.clear();
  out.reserve(128 + 64 * headers.size());
  // The argument is evaluated first, so the header lines are in out before head_end() appends to
  // it.
  head_end(out, content_size, head_lines(out, keep_alive));
}

bool reply::head_lines(std::string& out, bool keep_alive) const {
  struct extra {
    const std::string& name;
    const std::string& value;
    bool written;
  };
  static const std::string kConnection = "Connection";
  static const std::string kKeepAliveName = "Keep-Alive";
  static const std::string kKeepAliveValue = "Keep-Alive";
  static const std::string kSeconds = "300";
  // In map order, as add_keep_alive() would have placed them.
  extra extras[] = {{kConnection, kKeepAliveValue, !keep_alive}, {kKeepAliveName, kSeconds, !keep_alive}};
  const header_name_less less;
  out.append(status_line(status));
  auto line = [&out](const std::string& name, const std::string& value) {
    out.append(name).append(kColon).append(value).append(kCrlf);
  };
  bool has_length = false;
  for (const auto& [name, values] : headers) {
    for (extra& e : extras) {
      // Places an extra before the first header that sorts after it. Without keep_alive both
      // extras start as written, so these loops pass them by.
      if (!e.written && less(e.name, name)) {
        line(e.name, e.value);
        e.written = true;
      }
    }
    if (name.find(kContentLength) != std::string::npos) has_length = true;
    for (const auto& value : values) line(name, value);
    // An existing entry of the same name takes the value last, under its
    // own spelling.
    for (extra& e : extras) {
      // An extra still unwritten here does not sort before name; if name does not sort before it
      // either, the two are equal.
      if (!e.written && !less(name, e.name)) {
        line(name, e.value);
        e.written = true;
      }
    }
  }
  // What is left sorts after the last header, or there were no headers.
  for (extra& e : extras) {
    if (!e.written) line(e.name, e.value);
  }
  return has_length;
}

void reply::head_end(std::string& out, std::size_t content_size, bool names_length) {
  // names_length must be what head_lines() returned for the same headers, or the length could
  // appear twice or be missing. For 42 bytes and no such header the line is "Content-Length: 42".
  if (content_size != 0 && !names_length) {
    out.append(kContentLength).append(kColon).append(std::to_string(content_size)).append(kCrlf);
  }
  out.append(kCrlf);
}

}  // namespace http
