/*
 * Turns the sound server's device events into new-microphone and new-speaker notifications. Init
 * starts a monitor whose events arrive in OnEvent; only an added device goes on to
 * OnDeviceStateChanged, which picks the notifications from its flow and lets Notify run the
 * callback. The other event kinds end as log lines.
 */
#include "voip/PosixDevEventHandler.h"

#include <exception>

#include "log/Log.h"

namespace norv::impl {

namespace {

using Flow = plat::AudioDeviceEvent::Flow;

constexpr int kActive = 1;

const char* Name(DevEventHandler::DeviceChangeType type) {
  return type == DevEventHandler::NEW_DEFAULT_MIC ? "NEW_DEFAULT_MIC" : "NEW_DEFAULT_SPK";
}

// The device as the log shows it: its name, else the server's number.
std::string Shown(const plat::AudioDeviceEvent& event) {
  // A nameless event with index 7 shows as "#7".
  return event.id.empty() ? "#" + std::to_string(event.index) : event.id;
}

}  // namespace

PosixDevEventHandler::PosixDevEventHandler() = default;

PosixDevEventHandler::~PosixDevEventHandler() {
  // The monitor's lambda holds a bare this, so it has to stop while the members and the base are
  // still whole.
  if (monitor_) monitor_->Stop();
}

bool PosixDevEventHandler::Init() {
  // A second call keeps the running monitor; after a failed start monitor_ is still null, so a
  // later call tries again.
  if (monitor_) return true;
  monitor_ = plat::AudioDeviceMonitor::Start([this](const plat::AudioDeviceEvent& event) { OnEvent(event); });
  if (!monitor_) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << "Device change listener failed initialization";
    return false;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << "Device change listener is ready";
  return true;
}

void PosixDevEventHandler::OnEvent(const plat::AudioDeviceEvent& event) {
  using Kind = plat::AudioDeviceEvent::Kind;
  switch (event.kind) {
    case Kind::Added:
      // The event carries no state of its own; a device that has just appeared is passed on as
      // active.
      OnDeviceStateChanged(event.id, kActive, event.flow);
      break;
    case Kind::Removed:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << "PosixDevEventHandler::OnDeviceRemoved " << Shown(event) << " flow=" << static_cast<int>(event.flow);
      break;
    case Kind::Changed:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << "PosixDevEventHandler::OnPropertyValueChanged "
                                                      << Shown(event) << " flow=" << static_cast<int>(event.flow);
      break;
    case Kind::DefaultChanged:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << "PosixDevEventHandler::OnDefaultDeviceChanged " << event.id
                                                      << " flow=" << static_cast<int>(event.flow);
      break;
  }
}

void PosixDevEventHandler::OnDeviceStateChanged(const std::string& id, int state, Flow flow) {
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "PosixDevEventHandler::OnDeviceStateChanged " << id << " dwNewState=" << state;
  if (state != kActive || id.empty()) return;
  // A device with flow Both sets both flags and so gives two notifications with the same id.
  const bool mic = flow == Flow::Capture || flow == Flow::Both;
  const bool speaker = flow == Flow::Render || flow == Flow::Both;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "Will notify about: mic " << (mic ? "yes" : "no") << ", speaker: " << (speaker ? "yes" : "no");
  if (!mic && !speaker) return;
  // Copied under the listener lock and called outside it: SetCallback may
  // run meanwhile, and the callback may call back into the listener or even
  // let go of it, so nothing here touches the listener once it has run.
  const Callback callback = GetCallback();
  if (mic) Notify(callback, NEW_DEFAULT_MIC, id);
  if (speaker) Notify(callback, NEW_DEFAULT_SPK, id);
}

// Static, so it needs no listener that an earlier callback may have let go of. Exceptions end
// here, which keeps them off the monitor's thread and lets the speaker notification follow a
// microphone one that threw.
void PosixDevEventHandler::Notify(const Callback& callback, DeviceChangeType type, const std::string& id) {
  try {
    callback(type, id);
  } catch (const std::exception& e) {
    // An empty callback also ends here: calling it throws std::bad_function_call.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "Caught exceprion from " << Name(type) << " callback: " << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << "Caught exceprion from " << Name(type) << " callback: ";
  }
}

}  // namespace norv::impl
