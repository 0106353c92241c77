#pragma once
// The screen-sharing session as the web UI bridge uses it. The session
// object implements it; the controller makes one at its construction and
// holds it by shared pointer. Operations that queue work return at once; the
// outcome is reported later through the event sink's notification
// operations (STARTED, STOPPED, SUSPENDED, RESUMED, RC_ENABLED, RC_DISABLED,
// the pause requests and notifications, the hub errors, IN_PROGRESS).
// Every operation may be called from any thread.

#include <memory>
#include <string>

#include "app/HubConnectionData.h"
#include "app/HubParameters.h"
#include "app/VncServerSettings.h"
#include "gui/IGUI.h"

class ProxyController;

class VNCServer {
 public:
  // The session's statistics summary.
  class Statistics {
   public:
    virtual ~Statistics() = default;
    // Writes the summary and logs "VNC Server Shut Down".
    virtual void Shutdown() = 0;
  };

  virtual ~VNCServer() = default;

  // Stored under the server mutex; an empty pointer stops the reports.
  virtual void SetEventSink(const std::shared_ptr<ProxyController>& sink) = 0;
  // Starts the machinery (logs "Run VNC Server"); called once.
  virtual void Run() = 0;
  // Starts sharing with the hub addresses; IN_PROGRESS (connection id -1)
  // when a session already runs, else STARTED or a hub error later.
  virtual void SetHubConnectionInfo(const HubParameters& parameters) = 0;
  virtual void SetSuspended(bool suspended) = 0;
  // Ends remote control (RC_DISABLED) and then, once, the session (STOPPED,
  // connection id -1), also when none was started.
  virtual void Stop() = 0;
  virtual void SetRemoteControl(bool enable, const std::string& viewer) = 0;
  // requestedByUi: the flag that chooses between the SS_ and PL_ reports.
  virtual void Pause(bool requestedByUi) = 0;
  virtual void Resume(bool requestedByUi) = 0;
  virtual void ScheduleCapture() = 0;
  // Nothing when settings.enabled is clear; otherwise also accepts direct
  // viewers on host:port.
  virtual void SetProxyServer(const VncServerSettings& settings) = 0;
  virtual void OnDisplayChange(int bitsPerPixel, int width, int height) = 0;
  virtual void SetSharedArea(IGUI::SharedArea area, IGUI::WindowHandle window) = 0;
  // Empty when no session.
  virtual std::string GetShareId() = 0;
  // Empty when no viewer controls.
  virtual std::string GetRemoteController() = 0;

  // State flags read without a lock by the services-state reply.
  virtual bool IsSuspended() const = 0;
  virtual bool IsPaused() const = 0;

  // The server's own hub connection data, overwritten at start-up.
  virtual void SetHubConnectionData(const HubConnectionData& data) = 0;

  virtual Statistics& GetStatistics() = 0;
};
