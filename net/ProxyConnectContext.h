#pragma once
// The protocol side of opening a tunnel through an HTTP proxy with CONNECT;
// the user connects, writes `request` and feeds every chunk read to
// HandleProxyResponse, then acts on the result:
//   RESULT_INCOMPLETE  read more;
//   RESULT_CONNECTED   the socket now carries the tunnel; tunnel_bytes
//                      holds what of it came with the proxy's reply;
//   RESULT_FAILED      give up;
//   RESULT_CONTINUE    send `request`; when must_close and reconnects_left,
//                      Reset, reconnect, then send it.
// When the connection ends while result is RESULT_CONTINUE and
// reconnects_left is not 0: Reset, reconnect and send `request`.
// One user, one thread or strand at a time; no lock.
#include <functional>
#include <memory>
#include <string>

#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"

namespace proxy_connect {

enum Result { RESULT_INCOMPLETE = 0, RESULT_CONTINUE = 1, RESULT_CONNECTED = 2, RESULT_FAILED = 3 };

class proxy_auth_context;

class context {
 public:
  using step_function = std::function<bool(std::string& request, const http::response* reply)>;

  context(const std::string& host, const std::string& port, step_function step);

  int HandleProxyResponse(const char* data, std::size_t size);
  void Reset();
  // Asked after each step that continues: true when the next request must go
  // over a fresh connection (a proxy holds a refused Negotiate exchange
  // against the connection it ran on); must_close is then set.
  void set_fresh_connection_query(std::function<bool()> query) { fresh_connection_ = std::move(query); }

  std::string host;
  std::string port;
  std::string request;  // next CONNECT request to send; empty when none can be made
  int result = RESULT_INCOMPLETE;
  http::response response;
  http_client::response_parser parser;
  bool must_close = false;
  int reconnects_left = 1;
  // Bytes that came after the proxy's 2xx head in the same chunk: the first
  // bytes of the tunnel, which its user must read before the socket's.
  std::string tunnel_bytes;

 private:
  step_function step_;
  std::function<bool()> fresh_connection_;
};

// Null when the target host is not a host name or IP literal, or the port
// not a number 1-65535: they are written into the request line.
std::shared_ptr<context> CreateContext(const std::string& host, const std::string& port,
                                       const std::string& proxy, const std::string& user,
                                       const std::string& password);

// target is "host:port"; any other shape gives null.
std::shared_ptr<context> CreateContextForTls(const std::string& target, const std::string& proxy,
                                             const std::string& user, const std::string& password);

// True for a DNS name, an IPv4 address, or a bracketed IPv6 literal.
bool IsValidHost(const std::string& host);
// The host as a URL or a request line writes it: an IPv6 address in
// brackets, anything else as it is.
std::string UriHost(const std::string& host);
// True for 1-5 decimal digits with a value 1-65535.
bool IsValidPort(const std::string& port);

}  // namespace proxy_connect
