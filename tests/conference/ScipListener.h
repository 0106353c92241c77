#pragma once
// A SCIP stack listening on 127.0.0.1 (any port) over the kit's TCP
// transport, as "scip:user@127.0.0.1;transport=TCP", and the port its
// first listener got.
#include <cstdint>

#include "conference/CvlScipSignalingStack.h"
#include "conference/SocketPort.h"
#include "platform/kit/CvlTransportAddress.h"

inline bool ListenScip(CvlScipSignalingStack* stack, CvlTransport* tcp, const char* user) {
  CvlUri uri;
  CvlUriConstructScip(&uri, user, "127.0.0.1", 0, "TCP", nullptr);
  CvlTransportAddress local;
  CvlTransportAddressConstructFromText(&local, tcp, "127.0.0.1:0", nullptr);
  const bool ok = CvlScipSignalingStackAddListener(stack, &uri, &local);
  CvlTransportAddressDestruct(&local);
  CvlUriDestruct(&uri);
  return ok;
}

inline uint16_t ScipPort(CvlScipSignalingStack* stack) {
  return PortOf(CVL_LIST_ENTRY(CvlListFront(&stack->protocolStack.engines), CvlStackEngine, node)->socket);
}
