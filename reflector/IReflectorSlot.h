#pragma once
// IReflectorSlot: one peer of a reflector, as the peer's connection drives
// it. OnData, Close and ForceUpdate take the reflector's session lock and may
// be called from any thread; the two statistics reads take none.

#include <cstddef>

class IReflectorSlot {
 public:
  virtual ~IReflectorSlot() = default;
  // Bytes the peer sent; they are copied.
  virtual void OnData(const void* bytes, std::size_t length) = 0;
  // Detaches the slot from its reflector; later calls do nothing.
  virtual void Close() = 0;
  // Sends the viewer an empty update; ignored for hosts and slots that are
  // not active.
  virtual void ForceUpdate() = 0;
  // Kilobytes per second and milliseconds of the last fit, 0 until one.
  virtual int GetThroughput() = 0;
  virtual int GetLatency() = 0;
};
