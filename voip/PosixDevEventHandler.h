#pragma once
// The device-change listener on the sound server's device events: a new
// sink is a speaker, a new source (not a monitor) a microphone, named as
// the voice engine's PulseAudio devices are. Removals, default and property
// changes are only logged. The callback runs on the monitor's thread and
// should only hand the work on.

#include <memory>
#include <string>

#include "platform/AudioDeviceMonitor.h"
#include "voip/DevEventHandler.h"

namespace norv::impl {

class PosixDevEventHandler : public DevEventHandler {
 public:
  // Used through GetNewInstance; made directly it listens only after Init.
  PosixDevEventHandler();
  // Stops the monitor first: no notification runs once this has started
  // the base's part.
  ~PosixDevEventHandler() override;

  // Starts listening; false when no sound server answers. Idempotent.
  bool Init();

  // A device's new state (1: active) and what it does; an active device
  // with a name calls the callback, microphone first when it does both.
  void OnDeviceStateChanged(const std::string& id, int state, plat::AudioDeviceEvent::Flow flow);
  // One event of the monitor.
  void OnEvent(const plat::AudioDeviceEvent& event);

 private:
  static void Notify(const Callback& callback, DeviceChangeType type, const std::string& id);

  std::unique_ptr<plat::AudioDeviceMonitor> monitor_;
};

}  // namespace norv::impl
