#pragma once
// The port a kit socket is bound to; 0 when it cannot be read.
#include <cstdint>

#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"

inline uint16_t PortOf(CvlSocket* socket) {
  CvlTransportAddress address;
  if (!socket->ops->localAddress(socket, &address)) return 0;
  const uint16_t port = CvlTransportAddressPort(&address);
  CvlTransportAddressDestruct(&address);
  return port;
}
