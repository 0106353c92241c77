/*
 * Passes the session's reports on as direct calls on the controller, adding the connection id
 * where the call takes one. The reports and GetGui go through With, which turns the weak pointer
 * into a strong one for the length of a single call. Nothing is queued, so the controller runs on
 * the reporting thread and the report returns when it does. GetRemoteLogger answers from the
 * pointer stored at construction instead.
 */
#include "vnc_server/ControllerSessionEvents.h"

#include "controller/ProxyController.h"

namespace {
constexpr int kControlling = -1;
}

// A null controller is accepted: With then finds nothing to lock, and the logger stays null.
ControllerSessionEvents::ControllerSessionEvents(const std::shared_ptr<ProxyController>& controller)
    : controller_(controller), logger_(controller ? controller->GetRemoteLogger() : nullptr) {}

template <typename Call>
void ControllerSessionEvents::With(Call call) {
  // The local pointer keeps the controller alive during the call. If the other owners let go
  // meanwhile, its destructor runs here, on the reporting thread.
  if (std::shared_ptr<ProxyController> controller = controller_.lock()) call(*controller);
}

void ControllerSessionEvents::SharingStarted() { With([](ProxyController& c) { c.OnSharingStarted(kControlling); }); }
void ControllerSessionEvents::SharingStopped() { With([](ProxyController& c) { c.OnSharingStopped(kControlling); }); }
void ControllerSessionEvents::SharingSuspended() {
  With([](ProxyController& c) { c.OnSharingSuspended(kControlling); });
}
void ControllerSessionEvents::SharingResumed() { With([](ProxyController& c) { c.OnSharingResumed(kControlling); }); }
void ControllerSessionEvents::RemoteControlEnabled(const std::string& viewer) {
  // Capturing by reference is enough because With runs the lambda before it returns.
  With([&viewer](ProxyController& c) { c.OnRemoteControlEnabled(viewer, kControlling); });
}
void ControllerSessionEvents::RemoteControlDisabled() {
  With([](ProxyController& c) { c.OnRemoteControlDisabled(kControlling); });
}
void ControllerSessionEvents::RequestPauseSharing() {
  With([](ProxyController& c) { c.RequestPauseSharing(kControlling); });
}
void ControllerSessionEvents::NotifySharingPaused() {
  With([](ProxyController& c) { c.NotifySharingPaused(kControlling); });
}
void ControllerSessionEvents::RequestUnpauseSharing() {
  With([](ProxyController& c) { c.RequestUnpauseSharing(kControlling); });
}
void ControllerSessionEvents::RequestResumeSharing() {
  With([](ProxyController& c) { c.RequestResumeSharing(kControlling); });
}
void ControllerSessionEvents::NotifySharingUnpaused() {
  With([](ProxyController& c) { c.NotifySharingUnpaused(kControlling); });
}
void ControllerSessionEvents::ReplyInProgress() { With([](ProxyController& c) { c.ReplyInProgress(kControlling); }); }
void ControllerSessionEvents::HubConnectFailed() {
  With([](ProxyController& c) { c.OnHubConnectFailed(kControlling); });
}
void ControllerSessionEvents::HubHandshakeFailed() {
  With([](ProxyController& c) { c.OnHubHandshakeFailed(kControlling); });
}
void ControllerSessionEvents::HubUnsupportedVersion() {
  With([](ProxyController& c) { c.OnHubUnsupportedVersion(kControlling); });
}
void ControllerSessionEvents::InvalidUser() { With([](ProxyController& c) { c.OnInvalidUser(kControlling); }); }

std::shared_ptr<IGUI> ControllerSessionEvents::GetGui() {
  // Stays null when the controller is gone, so callers must check the result.
  std::shared_ptr<IGUI> gui;
  With([&gui](ProxyController& c) { gui = c.GetGui(); });
  return gui;
}

std::shared_ptr<IRemoteLogger> ControllerSessionEvents::GetRemoteLogger() { return logger_; }
