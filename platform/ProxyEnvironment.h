#pragma once
// The proxy configuration of the environment (http_proxy, https_proxy,
// all_proxy for a scheme whose own variable is not set, no_proxy, and their
// upper-case forms; HTTP_PROXY is ignored, as other tools do, because a CGI
// request can set it), read as libcurl, which the process's other HTTP
// clients use, reads it. Any thread may call it.

#include <string>

namespace plat::http {

// The candidate list for a URL in the form "http=host:port;https=host:port"
// (only the keys that are set), or "" when no_proxy covers the URL's host.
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

// The login the environment gives the proxy at hostPort ("host:port" as
// EnvironmentProxyList names it): the user and password of the variable for
// the scheme (https_proxy when https, else http_proxy; all_proxy where that
// is not set) when it names that proxy, else of the other one,
// percent-decoded as the transfer library reads them. False, and both left
// empty, when no variable names that proxy with a user.
bool EnvironmentProxyLogin(const std::string& hostPort, bool https, std::string& user, std::string& password);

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
