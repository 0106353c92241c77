#pragma once
// The session's half of the RfbEx extension messages: it keeps, per viewer,
// the send function the reflector hands over with each update request,
// decodes the viewers' messages and encodes the session's own.
//
// Threads: the reflector calls UpdateRequested and ExtensionMessage, and the
// session calls SendIdle, from the session's control sequencer, one at a time;
// the registry has no lock of its own.

#include <map>

#include "reflector/ICallbackHandler.h"

namespace RfbEx {

// RfbEx message types: the first argument of every send function.
enum MessageType { kIdle = 0 };

class IHandler {
 public:
  virtual ~IHandler() = default;
  // A viewer's idle time (a decoded Idle message).
  virtual void OnIdle(int time) = 0;
};

class CallbackHandler : public ICallbackHandler, public IHandler {
 public:
  // Stores the viewer's send function (replacing any earlier one), then
  // reports the request through UpdateRequestReceived.
  void UpdateRequested(int incremental, int slotId, OpaqueSender sender) override;
  // Only type 0 (Idle) is understood; other types and bytes that do not
  // parse as a complete Idle are dropped.
  void ExtensionMessage(int type, int length, const void* bytes) override;

  // Sends an Idle with the time to the viewer; nothing when the viewer never
  // asked for an update or left no send function.
  void SendIdle(int clientId, int time);
  // The viewer left: its send function goes too, or one would be kept for
  // every viewer the session ever had.
  void ForgetClient(int clientId);

  virtual void UpdateRequestReceived(int incremental, int clientId) = 0;

 private:
  std::map<int, OpaqueSender> senders_;
};

}  // namespace RfbEx
