#pragma once
// Proxy through which HTTP requests and CONNECT tunnels go.
#include <string>

namespace http_client {

// A proxy is in use when host is non-empty. The password stays in memory only;
// nothing in this library logs it.
struct http_proxy_options {
  std::string host;
  std::string port;  // decimal text
  std::string user;
  std::string password;
  // An https:// proxy: TLS to it first, its certificate verified for host.
  bool tls = false;
};

}  // namespace http_client
