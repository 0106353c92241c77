#pragma once
// What the screen-sharing session reports, and the two services it asks of
// its sink (the GUI and the web UI's log). Every report goes to the
// controlling web UI connection. The session calls these from its control
// sequencer (IN_PROGRESS from the START caller's thread), never under a lock
// of its own.

#include <memory>
#include <string>

class IGUI;
class IRemoteLogger;

class ISessionEvents {
 public:
  virtual ~ISessionEvents() = default;

  virtual void SharingStarted() = 0;
  virtual void SharingStopped() = 0;
  virtual void SharingSuspended() = 0;
  virtual void SharingResumed() = 0;
  virtual void RemoteControlEnabled(const std::string& controller) = 0;
  virtual void RemoteControlDisabled() = 0;
  virtual void RequestPauseSharing() = 0;
  virtual void NotifySharingPaused() = 0;
  virtual void RequestUnpauseSharing() = 0;
  virtual void RequestResumeSharing() = 0;
  virtual void NotifySharingUnpaused() = 0;
  virtual void ReplyInProgress() = 0;
  // The hub errors; the sink applies its hub-disconnect action after each.
  virtual void HubConnectFailed() = 0;
  virtual void HubHandshakeFailed() = 0;
  virtual void HubUnsupportedVersion() = 0;
  virtual void InvalidUser() = 0;

  // Either may be empty.
  virtual std::shared_ptr<IGUI> GetGui() = 0;
  virtual std::shared_ptr<IRemoteLogger> GetRemoteLogger() = 0;
};
