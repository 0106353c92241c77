#pragma once
// The process-wide client transport. GetClientTransport makes it on first use
// (and again once the previous one has been closed) and answers its
// NorvTransport part, which callers cast to client::ClientTransport; null
// while a reset is closing the instance, or when called again from inside
// one of these functions on the same thread. The instance lives on through
// the process-wide reference, not through the returned pointer.
// ResetClientTransport closes and drops it (application shutdown).
// HoldClientTransport answers the same instance as a reference that keeps it
// alive: callers on other threads (the SIP stack's) take it for each call, so
// that a reset meanwhile cannot free it under them.

#include <memory>

namespace norv::transport {

class NorvTransport;

NorvTransport* GetClientTransport();
std::shared_ptr<NorvTransport> HoldClientTransport();
void ResetClientTransport();

}  // namespace norv::transport
