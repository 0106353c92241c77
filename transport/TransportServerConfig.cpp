/*
 * Builds the settings value for one transport server, filling in the default port where none is
 * given.
 */
#include "transport/TransportServerConfig.h"

#include <utility>

namespace norv::transport {

namespace {
constexpr std::uint16_t kDefaultPort = 443;
}

// The strings are taken by value and moved into the fields. A serverPort_ of 0 with a tlsPort_ of
// 8443 gives 443 and 8443, while a proxyPort_ of 0 must stay 0, because HasProxy reads it as no
// proxy.
TransportServerConfig::TransportServerConfig(std::string serverHost_, std::uint16_t serverPort_,
                                             std::string tlsHost_, std::uint16_t tlsPort_,
                                             std::string proxyHost_, std::uint16_t proxyPort_,
                                             std::string proxyUser_, std::string proxyPassword_,
                                             std::uint32_t allowedKinds_,
                                             std::uint32_t directConnectTimeout_,
                                             std::uint32_t proxyConnectTimeout_)
    : serverHost(std::move(serverHost_)),
      serverPort(serverPort_ == 0 ? kDefaultPort : serverPort_),
      tlsHost(std::move(tlsHost_)),
      tlsPort(tlsPort_ == 0 ? kDefaultPort : tlsPort_),
      proxyHost(std::move(proxyHost_)),
      proxyPort(proxyPort_),
      proxyUser(std::move(proxyUser_)),
      proxyPassword(std::move(proxyPassword_)),
      allowedKinds(allowedKinds_),
      directConnectTimeout(directConnectTimeout_),
      proxyConnectTimeout(proxyConnectTimeout_) {}

}  // namespace norv::transport
