#pragma once
// Where an HTTP CONNECT tunnel leads and through which proxy. A plain value.

#include <cstdint>
#include <string>

namespace net {
class TlsContext;
}

namespace norv::transport::proxy {

struct ProxyConnectSettings {
  std::string targetHost;
  std::uint16_t targetPort = 0;
  std::string proxyHost;
  std::uint16_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;  // never logged
  // An https:// proxy: TLS to it first, verified for proxyHost, with the
  // client context tls (the process-wide one when null).
  bool proxyTls = false;
  ::net::TlsContext* tls = nullptr;
};

}  // namespace norv::transport::proxy
