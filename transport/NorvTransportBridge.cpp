#include "transport/NorvTransportBridge.h"

#include "transport/GetClientTransport.h"
#include "transport/NorvTransportBridgeImpl.h"

namespace {

norv::transport::client::ClientTransport* ProcessTransport() {
  return dynamic_cast<norv::transport::client::ClientTransport*>(norv::transport::GetClientTransport());
}

}  // namespace

extern "C" int NorvTransportGetLocalhostProxyAddress(void* out) {
  return norv::transport::bridge::GetLocalhostProxyAddress(ProcessTransport, out);
}

extern "C" int NorvTransportDefineLocalhostPipe(void* id_out, const void* definition) {
  return norv::transport::bridge::DefineLocalhostPipe(ProcessTransport, id_out, definition);
}
