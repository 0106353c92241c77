/*
 * Drives the CONNECT exchange with a proxy without touching a socket. The user of a context sends
 * its request, passes received bytes to HandleProxyResponse and acts on the result, the next
 * request and must_close. CreateContext checks the target and binds the context to a
 * proxy_auth_context, which makes each request through the step function.
 */
#include "net/ProxyConnectContext.h"

#include <arpa/inet.h>
#include <strings.h>

#include "log/Log.h"
#include "net/HttpRedact.h"
#include "net/ProxyAuthContext.h"

namespace proxy_connect {

namespace {

bool AnyValueIsClose(const http::header_map& headers, const char* name) {
  auto it = headers.find(name);
  if (it == headers.end()) return false;
  for (const auto& v : it->second)
    if (strcasecmp(v.c_str(), "close") == 0) return true;
  return false;
}

}  // namespace

// The host is written unescaped into the CONNECT line and the Host header, so a blank or line
// break in it would change the request. Between brackets only the characters of an IPv6 address
// pass: "[::1]" has indexes 1 to 3 checked.
bool IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < host.size(); ++i) {
      char c = host[i];
      if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (char c : host) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  }
  return host.front() != '-' && host.front() != '.';
}

// "::1" becomes "[::1]"; names, IPv4 addresses and text already in brackets do not parse as IPv6
// and stay as they are.
std::string UriHost(const std::string& host) {
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? "[" + host + "]" : host;
}

bool IsValidPort(const std::string& port) {
  // At most five digits keep v at 99999 or less, so it can not overflow; the range test then
  // refuses 0 and 65536.
  if (port.empty() || port.size() > 5) return false;
  long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

context::context(const std::string& h, const std::string& p, step_function step)
    : host(h), port(p), step_(std::move(step)) {
  parser.set_connect_replies(true);
  LogDebug("[Proxy Connect] context host %s port %s", host.c_str(), port.c_str());
  // An empty request after construction tells the user that no first request could be made.
  if (!step_(request, nullptr)) request.clear();
}

int context::HandleProxyResponse(const char* data, std::size_t size) {
  request.clear();
  if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL))
    LogDebug("[Proxy Connect] proxy response %s",
             http_client::RedactCredentials(std::string(data, size)).c_str());
  std::size_t consumed = 0;
  boost::tribool parsed = parser.parse(response, data, data + size, consumed);
  // Returns before the clean-up below: parser and response keep what they have, and the next call
  // adds to it.
  if (boost::indeterminate(parsed)) {
    result = RESULT_INCOMPLETE;
    return result;
  }
  if (parsed) {
    if (response.status >= 200 && response.status <= 299) {
      result = RESULT_CONNECTED;
      // What follows the reply already belongs to the tunnel: with 50 bytes received and 39
      // consumed, the last 11 are kept.
      tunnel_bytes.assign(data + consumed, size - consumed);
    } else if (response.status == 407) {
      http::response copy = response;
      result = step_(request, &copy) ? RESULT_CONTINUE : RESULT_FAILED;
      if (result == RESULT_FAILED) request.clear();
    } else {
      result = RESULT_FAILED;
    }
  } else {
    result = RESULT_FAILED;
  }
  must_close = AnyValueIsClose(response.headers, "Proxy-Connection") ||
               AnyValueIsClose(response.headers, "Connection");
  if (must_close) LogInfo("[Proxy Connect] proxy requested to close the connection");
  // Asking clears the flag, so the query comes before the must_close test. In the other order a
  // proxy that closes by itself would leave the flag set, and a later step would reconnect
  // needlessly.
  if (result == RESULT_CONTINUE && fresh_connection_ && fresh_connection_() && !must_close) {
    LogInfo("[Proxy Connect] the next scheme goes over a fresh connection");
    must_close = true;
  }
  // Only now, since the must_close test above reads the headers.
  response.clear();
  parser.reset();
  return result;
}

// Leaves request and the authentication state alone, so the exchange can go on over the next
// connection.
void context::Reset() {
  LogDebug("[Proxy Connect] context reset must_close %d  reconnects_left %d", must_close ? 1 : 0,
           reconnects_left);
  must_close = false;
  if (reconnects_left > 0) --reconnects_left;
}

std::shared_ptr<context> CreateContext(const std::string& host, const std::string& port,
                                       const std::string& proxy, const std::string& user,
                                       const std::string& password) {
  // A hub or transport server may be given by an IPv6 address without brackets.
  const std::string target = UriHost(host);
  if (!IsValidHost(target) || !IsValidPort(port)) {
    LogError("[Proxy Connect] refused target: not a host name and port");
    return nullptr;
  }
  // Both functions below share this object, which therefore lives as long as the context.
  auto auth = std::make_shared<proxy_auth_context>(target, port, proxy, user, password);
  auto created =
      std::make_shared<context>(target, port, [auth](std::string& request, const http::response* reply) {
        return auth->step(request, reply);
      });
  created->set_fresh_connection_query([auth] { return auth->take_fresh_connection(); });
  return created;
}

// Takes "host:port" with exactly one colon: "hub:443" gives "hub" and "443". Other forms, IPv6
// addresses among them, give null.
std::shared_ptr<context> CreateContextForTls(const std::string& target, const std::string& proxy,
                                             const std::string& user, const std::string& password) {
  std::size_t colon = target.find(':');
  if (colon == std::string::npos || target.find(':', colon + 1) != std::string::npos) return nullptr;
  return CreateContext(target.substr(0, colon), target.substr(colon + 1), proxy, user, password);
}

}  // namespace proxy_connect
