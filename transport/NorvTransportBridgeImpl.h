#pragma once
// What the C bridge does, against the client transport that transport()
// answers (the C functions get the process-wide one; null means none).
// Never throws; answers 1 or 0 as the C functions do.

#include <cstdint>
#include <functional>
#include <memory>

#include "transport/ClientTransport.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/NorvTransportBridge.h"

namespace norv::transport::bridge {

// 0, 1, 2 and 4 name their class; every other value is QOS_NORMAL.
QosClass ToQosClass(std::int32_t value);
// Fields as they are (no 443 for a port of 0), the default connect
// time-outs; a null text is empty.
TransportServerConfig ToServerConfig(const NorvTransportServerConfig& record);
LocalhostPipeDefinition ToPipeDefinition(const NorvTransportPipeDefinition& record);

// Answers a reference held for the length of one call.
using TransportGetter = std::function<std::shared_ptr<client::ClientTransport>()>;

int GetLocalhostProxyAddress(const TransportGetter& transport, void* out);
int DefineLocalhostPipe(const TransportGetter& transport, void* idOut, const void* definition);

}  // namespace norv::transport::bridge
