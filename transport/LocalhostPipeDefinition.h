#pragma once
// Where a localhost pipe leads: a channel of a transport server's MUX.

#include <cstdint>
#include <string>

#include "transport/QosClass.h"
#include "transport/TransportServerConfig.h"
#include "transport/TransportType.h"

namespace norv::transport {

struct LocalhostPipeDefinition {
  TransportServerConfig serverConfig;
  std::string host;
  std::uint16_t port = 0;
  TransportType protocol = TRANSPORT_TCP;
  QosClass qos = QOS_NORMAL;
};

}  // namespace norv::transport
