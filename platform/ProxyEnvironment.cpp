/*
 * Reads the proxy settings in the environment variables and answers which proxy, login or default
 * port applies to a URL. A variable is picked by the URL's scheme and split by one parser, which
 * also extracts the host of ordinary URLs for the no_proxy test. Proxies are compared and listed
 * in a normalised address form that leaves the login out; the login is looked up separately by
 * that address. Nothing is cached, so each call sees the environment as it then is. A separate
 * helper hides logins in free text.
 */
#include "platform/ProxyEnvironment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/Text.h"

namespace plat::http {
namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A variable set to an empty string counts as unset, so an empty lower-case one falls through to
// the upper-case one. The result points into the environment itself and may not outlive a later
// change to that variable.
const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return (v && *v) ? v : nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%': "%40" gives 4 * 16 + 0 = 64, '@'. A cut-off or
    // malformed one such as "%4" or "%zz" is kept as it stands.
    const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The variable a URL of the scheme goes by, as the transfer library picks
// it: http_proxy (never HTTP_PROXY, which a CGI request can set), or
// https_proxy/HTTPS_PROXY, else all_proxy/ALL_PROXY when it names an HTTP
// proxy (a SOCKS proxy is the library's alone); nullptr when none is set.
const char* SchemeProxyValue(bool https) {
  if (const char* value = https ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", nullptr))
    return value;
  const char* all = Env("all_proxy", "ALL_PROXY");
  if (!all) return nullptr;
  return ParseProxyUrl(all).SpeaksHttp() ? all : nullptr;
}

// The candidate piece of a variable's value; "" without a host.
std::string Candidate(const std::string& value) {
  const ProxyUrl parsed = ParseProxyUrl(value);
  return parsed.host.empty() ? std::string() : parsed.Address();
}

}  // namespace

ProxyUrl ParseProxyUrl(const std::string& value) {
  ProxyUrl parsed;
  std::string rest = Trim(value);
  const auto sep = rest.find("://");
  if (sep != std::string::npos) {
    parsed.scheme = text::AsciiLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (parsed.scheme.empty()) parsed.scheme = "http";
  // Cut before the login is sought, so that an '@' in a path or query is not taken for the end of
  // one.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The login ends at the last '@' (a password may hold one unencoded); the
  // user at its first ':'.
  const auto at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string login = rest.substr(0, at);
    const auto colon = login.find(':');
    parsed.user = PercentDecoded(login.substr(0, colon));
    if (colon != std::string::npos) parsed.password = PercentDecoded(login.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  const auto close = rest.rfind(']');
  const auto colon = rest.rfind(':');
  std::string port;
  // A colon before the closing bracket belongs to an IPv6 address: "[::1]" has no port,
  // "[::1]:8080" has one.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = rest.substr(colon + 1);
    rest.erase(colon);
    parsed.portGiven = true;
  }
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  parsed.host = rest;
  // At most five digits reach stoul, so it cannot throw. A port that is given but unusable leaves
  // the field at its initial value, with portGiven still true.
  if (!parsed.portGiven) {
    parsed.port = parsed.Secure() ? 443 : 80;
  } else if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
             std::stoul(port) <= 65535) {
    parsed.port = static_cast<std::uint16_t>(std::stoul(port));
  }
  return parsed;
}

std::string ProxyUrl::HostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ProxyUrl::Address() const { return scheme == "http" ? HostPort() : scheme + "://" + HostPort(); }

long EnvironmentProxyDefaultPort(const std::string& url) {
  const bool https = text::AsciiStartsWithNoCase(url, "https://");
  const char* value = SchemeProxyValue(https);
  if (!value) return 0;
  const ProxyUrl parsed = ParseProxyUrl(value);
  if (parsed.portGiven || parsed.host.empty() || !parsed.SpeaksHttp()) return 0;
  return parsed.port;
}

std::string EnvironmentProxyHost(const std::string& url, bool* login) {
  // Reset first, so that every early return leaves it false.
  if (login) *login = false;
  if (const char* noProxy = Env("no_proxy", "NO_PROXY"))
    if (NoProxyCovers(noProxy, UrlHost(url))) return {};
  const char* value = SchemeProxyValue(text::AsciiStartsWithNoCase(url, "https://"));
  if (!value) return {};
  const ProxyUrl parsed = ParseProxyUrl(value);
  if (!parsed.SpeaksHttp()) return {};
  if (login) *login = !parsed.user.empty();
  return parsed.host;
}

bool EnvironmentProxyLogin(const std::string& proxy, bool https, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (proxy.empty()) return false;
  // Compared as the list names them: the same host and port spoken to in
  // another scheme is another proxy.
  const std::string wanted = Candidate(proxy);
  const char* http = SchemeProxyValue(false);
  const char* secure = SchemeProxyValue(true);
  // The variable for the request's own scheme goes first: when both name the same proxy with
  // different logins, its login wins.
  const char* const order[] = {https ? secure : http, https ? http : secure};
  for (const char* value : order) {
    if (!value) continue;
    const ProxyUrl parsed = ParseProxyUrl(value);
    if (parsed.host.empty() || parsed.Address() != wanted || parsed.user.empty()) continue;
    user = parsed.user;
    password = parsed.password;
    return true;
  }
  user.clear();
  password.clear();
  return false;
}

std::string UrlHost(const std::string& url) { return text::AsciiLower(ParseProxyUrl(url).host); }

// Entries are lowered here but the host is not, so the caller must pass it in lower case, as
// UrlHost returns it.
bool NoProxyCovers(const std::string& noProxy, const std::string& host) {
  if (host.empty()) return false;
  std::istringstream in(noProxy);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    entry = text::AsciiLower(Trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    in6_addr v6{};
    // An IPv6 address may be listed without brackets ("::1"): its colons
    // start no port.
    if (entry[0] == '[')
      entry = entry.substr(1, entry.find(']') - 1);
    else if (::inet_pton(AF_INET6, entry.c_str(), &v6) != 1)
      entry = entry.substr(0, entry.find(':'));
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // A suffix counts only after a dot: "example.com" covers "a.example.com" but not
    // "badexample.com", where the character before the suffix is 'd'.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string MaskUrlCredentials(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t scheme = text.find("://", at);
    if (scheme == std::string::npos) break;
    const std::size_t start = scheme + 3;
    // The login ends at the last "@" before the path, a quote or the line's
    // end; a blank may be part of a mistyped one.
    const std::size_t end = std::min(text.find_first_of("/?#'\"<>\r\n", start), text.size());
    const std::size_t login = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text, at, start - at);
    if (login != std::string::npos && login >= start && login < end) {
      out += "***";
      at = login;
    } else {
      at = start;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Names the proxies for both schemes whatever the URL's own, as in
// "http=proxy:3128;https=proxy:3128"; the URL only decides whether no_proxy empties the whole
// list.
std::string EnvironmentProxyList(const std::string& url) {
  if (const char* noProxy = Env("no_proxy", "NO_PROXY"))
    if (NoProxyCovers(noProxy, UrlHost(url))) return {};
  std::string list;
  if (const char* http = SchemeProxyValue(false)) {
    const std::string piece = Candidate(http);
    if (!piece.empty()) list = "http=" + piece;
  }
  if (const char* https = SchemeProxyValue(true)) {
    const std::string piece = Candidate(https);
    if (!piece.empty()) list += (list.empty() ? "" : ";") + std::string("https=") + piece;
  }
  return list;
}

}  // namespace plat::http
