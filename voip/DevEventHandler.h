#pragma once
// The audio device-change listener: tells its one callback when a
// microphone or a speaker becomes active. The engine makes one per call
// with GetNewInstance and drops it when the call ends; dropping it stops
// the listening, after which the callback is never called again.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace norv::impl {

class DevEventHandler {
 public:
  enum DeviceChangeType { NEW_DEFAULT_MIC = 0, NEW_DEFAULT_SPK = 1 };
  using Callback = std::function<void(DeviceChangeType, const std::string&)>;

  // A listener already listening; throws ExceptionBase<DevEventHandler>
  // "Failed to initialize device change notification callback" when it
  // cannot listen (no sound server).
  static std::shared_ptr<DevEventHandler> GetNewInstance();

  virtual ~DevEventHandler();
  DevEventHandler(const DevEventHandler&) = delete;
  DevEventHandler& operator=(const DevEventHandler&) = delete;

  virtual void SetCallback(Callback callback);
  // A copy: callers call it outside the listener lock, so a callback may
  // replace itself and SetCallback never waits for one that runs.
  virtual Callback GetCallback();

 protected:
  DevEventHandler() = default;

 private:
  std::mutex mutex_;
  Callback callback_;
};

}  // namespace norv::impl
