#pragma once
// ICallbackHandler: session events that the reflector reports to the handler
// the screen-sharing session installs (Reflector::SetCallbackHandler). They
// arrive on whichever thread is inside the reflector, with its session lock
// held.

#include <functional>

class ICallbackHandler {
 public:
  // Sends opaque data (type, length, bytes) back to the viewer that asked.
  using OpaqueSender = std::function<void(int type, int length, const void* bytes)>;

  virtual ~ICallbackHandler() = default;
  virtual void UpdateRequested(int incremental, int slotId, OpaqueSender sender) = 0;
  virtual void UpdateSent(int slotId) = 0;
  // The slot with this id was closed.
  virtual void RemoveClient(int slotId) = 0;
  // The host side is about to ask its host for an update.
  virtual void HostUpdateRequested(int incremental) = 0;
  virtual void ExtensionMessage(int type, int length, const void* bytes) = 0;
};
