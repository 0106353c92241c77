#pragma once
// A transport server and how to reach it. A plain value, copied between
// threads.

#include <cstdint>
#include <string>

namespace norv::transport {

class TransportServerConfig {
 public:
  // A port of 0 for the server or the TLS server means 443; every other
  // field is kept as given (a proxy port of 0 means no proxy). proxyTls
  // starts false.
  TransportServerConfig(std::string serverHost = "", std::uint16_t serverPort = 0,
                        std::string tlsHost = "", std::uint16_t tlsPort = 0,
                        std::string proxyHost = "", std::uint16_t proxyPort = 0,
                        std::string proxyUser = "", std::string proxyPassword = "",
                        std::uint32_t allowedKinds = 0xFFFF,
                        std::uint32_t directConnectTimeout = 5000,
                        std::uint32_t proxyConnectTimeout = 10000);

  // True when a proxy host and a non-zero proxy port are set.
  bool HasProxy() const { return !proxyHost.empty() && proxyPort != 0; }

  std::string serverHost;
  std::uint16_t serverPort;
  std::string tlsHost;
  std::uint16_t tlsPort;
  std::string proxyHost;
  std::uint16_t proxyPort;
  std::string proxyUser;
  std::string proxyPassword;
  // The proxy is an https:// one: spoken to over TLS.
  bool proxyTls = false;
  // Bit n allows server connection kind n: 0 TCP, 1 TLS, 2 TCP through the
  // proxy, 3 TLS through the proxy.
  std::uint32_t allowedKinds;
  // Milliseconds.
  std::uint32_t directConnectTimeout;
  std::uint32_t proxyConnectTimeout;
};

}  // namespace norv::transport
