#pragma once
// IReflector: the screen-sharing session object as its owner sees it. The
// slot and handler operations take the session lock; any thread may call.

#include <cstdint>
#include <memory>

#include "reflector/ICallbackHandler.h"

class IFrameBuffer;
class IInputHandler;
class IParticipant;
class IReflectorSlot;

class IReflector : public ICallbackHandler {
 public:
  // The host slot; it always has id 0.
  virtual std::shared_ptr<IReflectorSlot> NewHostSlot(const std::shared_ptr<IParticipant>& peer) = 0;
  // A viewer slot; it waits until the reflector accepts viewers.
  virtual std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>& peer) = 0;
  // Shares the reflector's ownership.
  virtual std::shared_ptr<IFrameBuffer> GetFrameBuffer() = 0;
  // An empty pointer clears the handler.
  virtual void SetCallbackHandler(const std::shared_ptr<ICallbackHandler>& handler) = 0;
  virtual void SetInputHandler(const std::shared_ptr<IInputHandler>& handler) = 0;
  // Totals of the Tight encoder: pixels and microseconds.
  virtual std::uint64_t GetEncodedPixels() = 0;
  virtual std::uint64_t GetEncodeTime() = 0;
};
