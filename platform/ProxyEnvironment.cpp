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

const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return (v && *v) ? v : nullptr;
}

// A proxy variable's value, "scheme://user:pass@host:port/", in pieces.
struct ProxyValue {
  std::string scheme;  // lower-cased; "" when the value names none
  std::string host;    // with the brackets of an IPv6 address
  std::string port;    // "" when the value names none
};

ProxyValue ParseProxyValue(const std::string& value) {
  ProxyValue parsed;
  std::string rest = Trim(value);
  const auto sep = rest.find("://");
  if (sep != std::string::npos) {
    parsed.scheme = text::AsciiLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  const auto close = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    parsed.port = rest.substr(colon + 1);
    rest.erase(colon);
  }
  parsed.host = rest;
  return parsed;
}

// The port a proxy of the scheme listens on when its value names none.
int DefaultProxyPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// The variable a URL of the scheme goes by, as the transfer library picks
// it: http_proxy (never HTTP_PROXY, which a CGI request can set), or
// https_proxy/HTTPS_PROXY, else all_proxy/ALL_PROXY when it names an HTTP
// proxy (a SOCKS proxy is the library's alone); nullptr when none is set.
const char* SchemeProxyValue(bool https) {
  if (const char* value = https ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", nullptr)) return value;
  const char* all = Env("all_proxy", "ALL_PROXY");
  if (!all) return nullptr;
  const std::string scheme = ParseProxyValue(all).scheme;
  return scheme.empty() || scheme == "http" || scheme == "https" ? all : nullptr;
}

// "scheme://user:pass@host:port/" -> "host:port".
std::string HostPort(const std::string& value) {
  const ProxyValue parsed = ParseProxyValue(value);
  if (parsed.host.empty() && parsed.port.empty()) return {};
  return parsed.host + ":" + (parsed.port.empty() ? std::to_string(DefaultProxyPort(parsed.scheme)) : parsed.port);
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

// The "user:password" of "scheme://user:password@host:port/"; false without
// a user.
bool Login(const std::string& value, std::string& user, std::string& password) {
  std::string rest = Trim(value);
  const auto sep = rest.find("://");
  if (sep != std::string::npos) rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at == std::string::npos) return false;
  const std::string login = rest.substr(0, at);
  const auto colon = login.find(':');
  user = PercentDecoded(login.substr(0, colon));
  password = colon == std::string::npos ? std::string() : PercentDecoded(login.substr(colon + 1));
  return !user.empty();
}

}  // namespace

long EnvironmentProxyDefaultPort(const std::string& url) {
  const bool https = text::AsciiStartsWithNoCase(url, "https://");
  const char* value = SchemeProxyValue(https);
  if (!value) return 0;
  const ProxyValue parsed = ParseProxyValue(value);
  if (!parsed.port.empty() || parsed.host.empty()) return 0;
  if (!parsed.scheme.empty() && parsed.scheme != "http" && parsed.scheme != "https") return 0;
  return DefaultProxyPort(parsed.scheme);
}

std::string EnvironmentProxyHost(const std::string& url, bool* login) {
  if (login) *login = false;
  if (const char* noProxy = Env("no_proxy", "NO_PROXY"))
    if (NoProxyCovers(noProxy, UrlHost(url))) return {};
  const char* value = SchemeProxyValue(text::AsciiStartsWithNoCase(url, "https://"));
  if (!value) return {};
  const ProxyValue parsed = ParseProxyValue(value);
  if (!parsed.scheme.empty() && parsed.scheme != "http" && parsed.scheme != "https") return {};
  std::string host = parsed.host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string user;
  std::string password;
  if (login) *login = Login(value, user, password);
  return host;
}

bool EnvironmentProxyLogin(const std::string& hostPort, bool https, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (hostPort.empty()) return false;
  const char* http = SchemeProxyValue(false);
  const char* secure = SchemeProxyValue(true);
  const char* const order[] = {https ? secure : http, https ? http : secure};
  for (const char* value : order) {
    if (value && HostPort(value) == hostPort && Login(value, user, password)) return true;
  }
  user.clear();
  password.clear();
  return false;
}

std::string UrlHost(const std::string& url) {
  std::string rest = url;
  const auto sep = rest.find("://");
  if (sep != std::string::npos) rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return text::AsciiLower(rest.substr(1, rest.find(']') - 1));
  return text::AsciiLower(rest.substr(0, rest.find(':')));
}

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
    if (entry[0] == '[') entry = entry.substr(1, entry.find(']') - 1);
    else if (::inet_pton(AF_INET6, entry.c_str(), &v6) != 1) entry = entry.substr(0, entry.find(':'));
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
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

std::string EnvironmentProxyList(const std::string& url) {
  if (const char* noProxy = Env("no_proxy", "NO_PROXY"))
    if (NoProxyCovers(noProxy, UrlHost(url))) return {};
  std::string list;
  if (const char* http = SchemeProxyValue(false)) {
    const std::string hp = HostPort(http);
    if (!hp.empty()) list = "http=" + hp;
  }
  if (const char* https = SchemeProxyValue(true)) {
    const std::string hp = HostPort(https);
    if (!hp.empty()) list += (list.empty() ? "" : ";") + std::string("https=") + hp;
  }
  return list;
}

}  // namespace plat::http
