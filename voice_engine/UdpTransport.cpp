/*
 * Makes and destroys the UDP transport, so that callers hold only the abstract interface and never
 * the socket class.
 */
#include "voice_engine/UdpTransport.h"

#include "voice_engine/UdpTransportImpl.h"

namespace webrtc::udp_transport {

UdpTransport* UdpTransport::Create(int32_t id, uint8_t& numSocketThreads) {
  numSocketThreads = 1;
  return new UdpTransportImpl(id);
}

void UdpTransport::Destroy(UdpTransport* transport) { delete transport; }

}  // namespace webrtc::udp_transport
