/*
 * Exports the two C functions, passing ProcessTransport uncalled so that the lookup runs inside
 * the bridge's try blocks.
 */
#include "transport/NorvTransportBridge.h"

#include "transport/GetClientTransport.h"
#include "transport/NorvTransportBridgeImpl.h"

namespace {

// Null when no transport is held or it is no ClientTransport; both functions then answer 0.
std::shared_ptr<norv::transport::client::ClientTransport> ProcessTransport() {
  return std::dynamic_pointer_cast<norv::transport::client::ClientTransport>(norv::transport::HoldClientTransport());
}

}  // namespace

extern "C" int NorvTransportGetLocalhostProxyAddress(void* out) {
  return norv::transport::bridge::GetLocalhostProxyAddress(ProcessTransport, out);
}

extern "C" int NorvTransportDefineLocalhostPipe(void* id_out, const void* definition) {
  return norv::transport::bridge::DefineLocalhostPipe(ProcessTransport, id_out, definition);
}
