#pragma once
// The session's reports as ProxyController operations on the controlling
// connection (-1). Holds the controller weakly: the controller owns the
// session, and a report that comes after the controller is gone is dropped.

#include <memory>

#include "vnc_server/ISessionEvents.h"

class ProxyController;

class ControllerSessionEvents : public ISessionEvents {
 public:
  explicit ControllerSessionEvents(const std::shared_ptr<ProxyController>& controller);

  void SharingStarted() override;
  void SharingStopped() override;
  void SharingSuspended() override;
  void SharingResumed() override;
  void RemoteControlEnabled(const std::string& controller) override;
  void RemoteControlDisabled() override;
  void RequestPauseSharing() override;
  void NotifySharingPaused() override;
  void RequestUnpauseSharing() override;
  void RequestResumeSharing() override;
  void NotifySharingUnpaused() override;
  void ReplyInProgress() override;
  void HubConnectFailed() override;
  void HubHandshakeFailed() override;
  void HubUnsupportedVersion() override;
  void InvalidUser() override;
  std::shared_ptr<IGUI> GetGui() override;
  std::shared_ptr<IRemoteLogger> GetRemoteLogger() override;

 private:
  template <typename Call>
  void With(Call call);

  std::weak_ptr<ProxyController> controller_;
  // Taken once: it does not keep the controller alive.
  std::shared_ptr<IRemoteLogger> logger_;
};
