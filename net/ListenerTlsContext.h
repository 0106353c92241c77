#pragma once
// The server-side TLS context of the process's TLS listeners (certificate
// and key). None is set by default: a TLS listener then fails every
// handshake. Set before TLS listeners accept; read on the I/O thread.

#include <memory>

struct ssl_ctx_st;

namespace transport {

class ListenerTlsContext {
 public:
  // Takes a reference of its own; null clears.
  static void Set(ssl_ctx_st* context);
  // A counted reference, valid however Set changes the context meanwhile;
  // null when none is set.
  static std::shared_ptr<ssl_ctx_st> Get();
};

}  // namespace transport
