#include "bosh/server/http_reply.h"

#include <map>

namespace http {

namespace {

struct status_entry {
  std::string line;
  std::string body;
};

// Each line and body exactly as peers have always received them (the 204
// body's heading included).
const std::map<int, status_entry>& status_table() {
  static const std::map<int, status_entry> table = {
      {200, {"HTTP/1.1 200 OK\r\n",
             ""}},
      {201, {"HTTP/1.1 201 Created\r\n",
             "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"}},
      {202, {"HTTP/1.1 202 Accepted\r\n",
             "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"}},
      {204, {"HTTP/1.1 204 No Content\r\n",
             "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"}},
      {300, {"HTTP/1.1 300 Multiple Choices\r\n",
             "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"}},
      {301, {"HTTP/1.1 301 Moved Permanently\r\n",
             "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"}},
      {302, {"HTTP/1.1 302 Moved Temporarily\r\n",
             "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"}},
      {304, {"HTTP/1.1 304 Not Modified\r\n",
             "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"}},
      {400, {"HTTP/1.1 400 Bad Request\r\n",
             "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"}},
      {401, {"HTTP/1.1 401 Unauthorized\r\n",
             "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"}},
      {403, {"HTTP/1.1 403 Forbidden\r\n",
             "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"}},
      {404, {"HTTP/1.1 404 Not Found\r\n",
             "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"}},
      {500, {"HTTP/1.1 500 Internal Server Error\r\n",
             "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"}},
      {501, {"HTTP/1.1 501 Not Implemented\r\n",
             "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"}},
      {502, {"HTTP/1.1 502 Bad Gateway\r\n",
             "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"}},
      {503, {"HTTP/1.1 503 Service Unavailable\r\n",
             "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"}},
  };
  return table;
}

const status_entry& entry_of(int status) {
  const auto& table = status_table();
  auto it = table.find(status);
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
      if (!e.written && !less(name, e.name)) {
        line(name, e.value);
        e.written = true;
      }
    }
  }
  for (extra& e : extras) {
    if (!e.written) line(e.name, e.value);
  }
  return has_length;
}

void reply::head_end(std::string& out, std::size_t content_size, bool names_length) {
  if (content_size != 0 && !names_length) {
    out.append(kContentLength).append(kColon).append(std::to_string(content_size)).append(kCrlf);
  }
  out.append(kCrlf);
}

}  // namespace http
