#pragma once
// A request to open a connection. The requester fills it before Open; the
// transport keeps it across asynchronous steps and sets its completed flag.

#include <cstdint>
#include <map>
#include <string>

#include "transport/ClientTransport.h"
#include "transport/QosClass.h"
#include "transport/TransportServerConfig.h"

namespace norv::transport::client {

struct ClientTransport::CreateConnectionData {
  TransportServerConfig serverConfig;
  // The target the channel (or direct connection) leads to.
  std::string host;
  std::uint16_t port = 0;
  // TRANSPORT_TCP or TRANSPORT_UDP; every requester sets it.
  TransportType protocol = TRANSPORT_TCP;
  OpenCallback callback;
  QosClass qos = QOS_NORMAL;
  // Set by the transport once the requester has been answered or timed out.
  bool completed = false;
  // One direct connection instead of a channel of a MUX.
  bool direct = false;
  // Sent with the channel request.
  std::map<std::string, std::string> metadata;
};

}  // namespace norv::transport::client
