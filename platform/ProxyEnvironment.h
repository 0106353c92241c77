#pragma once
// The proxy configuration of the environment (http_proxy, https_proxy,
// all_proxy for a scheme whose own variable is not set, no_proxy, and their
// upper-case forms; HTTP_PROXY is ignored, as other tools do, because a CGI
// request can set it), read as libcurl, which the process's other HTTP
// clients use, reads it. Any thread may call it.

#include <cstdint>
#include <string>

namespace plat::http {

// A proxy setting, "scheme://user:password@host:port/" with every piece but
// the host optional, read once for every use of it: the list, the login, the
// port given to the transfer library and the connection that goes through it.
struct ProxyUrl {
  std::string scheme;      // lower-cased; "http" when the value names none
  std::string user;        // percent-decoded, as the transfer library reads it
  std::string password;    // percent-decoded; never logged
  std::string host;        // an IPv6 address without its brackets
  std::uint16_t port = 0;  // the one named, else 443 for https and 80 for the rest; 0 when not a port
  bool portGiven = false;

  // TLS to the proxy itself.
  bool Secure() const { return scheme == "https"; }
  // A proxy that takes HTTP requests and CONNECT (over TLS for https).
  bool SpeaksHttp() const { return scheme == "http" || scheme == "https"; }
  // "host:port", an IPv6 address in brackets.
  std::string HostPort() const;
  // The proxy as a candidate list names it: "host:port" for an HTTP proxy,
  // "scheme://host:port" for any other; no login.
  std::string Address() const;
};

// value in its pieces; a value without a host gives an empty host.
ProxyUrl ParseProxyUrl(const std::string& value);

// The candidate list for a URL in the form "http=host:port;https=host:port"
// (only the keys that are set), or "" when no_proxy covers the URL's host.
// A proxy of another scheme than http keeps it ("https=https://host:port"),
// so that its user speaks TLS to it or refuses a kind it cannot speak.
// Credentials in the variables are dropped: the list is logged. A missing
// port is 80 (443 for an https:// proxy address).
std::string EnvironmentProxyList(const std::string& url);

// The port to give the transfer library (libcurl) for url when the proxy
// variable it reads for the URL's scheme (http_proxy for http://,
// https_proxy or HTTPS_PROXY for https://, else all_proxy) names none: 80,
// or 443 for an https:// proxy, as EnvironmentProxyList reads it, where the
// library would take 1080. 0 when the variable names a port, is not set, or
// names a proxy of another kind (socks5://).
long EnvironmentProxyDefaultPort(const std::string& url);

// The host of the proxy the transfer library takes for url from the
// environment (without port or brackets, as a service name has it); "" when
// it takes none: no variable for the URL's scheme, no_proxy covers the URL's
// host, or the variable names a proxy of another kind (socks5://). *login:
// the variable names a user for it.
std::string EnvironmentProxyHost(const std::string& url, bool* login = nullptr);

// The login the environment gives proxy (as EnvironmentProxyList names it,
// "host:port" or "https://host:port"): the user and password of the variable for
// the scheme (https_proxy when https, else http_proxy; all_proxy where that
// is not set) when it names that proxy, else of the other one,
// percent-decoded as the transfer library reads them. False, and both left
// empty, when no variable names that proxy with a user.
bool EnvironmentProxyLogin(const std::string& proxy, bool https, std::string& user, std::string& password);

// The host of a URL (without user, port or brackets), lower-cased.
std::string UrlHost(const std::string& url);
// True when a no_proxy value ("*", or comma-separated hosts or domain
// suffixes, with or without a leading '.', optional ":port") covers host.
bool NoProxyCovers(const std::string& noProxy, const std::string& host);

// text with the user and password of every URL in it ("scheme://user:pw@host")
// replaced by "***": the transfer library names a proxy it cannot use with
// its login in its error texts.
std::string MaskUrlCredentials(const std::string& text);

}  // namespace plat::http
