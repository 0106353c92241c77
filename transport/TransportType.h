#pragma once
// Kinds of connection; the first two are also the protocol of an open request.

namespace norv::transport {

enum TransportType : int {
  TRANSPORT_UDP = 0,
  TRANSPORT_TCP = 1,
  TRANSPORT_MUX = 2,
  TRANSPORT_TLS = 3,
  TRANSPORT_TCP_OVER_PROXY = 4,
  TRANSPORT_SSL_OVER_PROXY = 5,
};

}  // namespace norv::transport
