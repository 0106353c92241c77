#pragma once
// The VoIP command bridge as the web UI bridge uses it: it takes the web UI's
// VoIP commands and answers through the sender it is given. Made by the
// controller at its construction. Every operation may be called from any
// thread; the implementation guards its own state.

#include <functional>
#include <string>

#include "controller/IRemoteLogger.h"

class ActionRequest;

class AudioController {
 public:
  // Sends a text to the web UI on a connection (-1: the controlling one, or
  // every one when none controls).
  using UiSender = std::function<void(const std::string& text, int connectionId)>;
  // Forwards one of its log lines to the web UI.
  using RemoteLog = std::function<void(IRemoteLogger::pl_log_severity severity, const std::string& text)>;

  virtual ~AudioController() = default;

  // True when the request was one of its own; nothing else sees it then. The
  // request must not be kept after the call.
  virtual bool ProcessCommand(const ActionRequest* request, int connectionId) = 0;
  virtual void SetUiSender(UiSender sender) = 0;
  virtual void SetRemoteLog(RemoteLog log) = 0;
  // Queues the end of any call and its own shutdown; called once, with 0.
  virtual void OnClose(int reason) = 0;
  // The room access key of the current call; empty when none.
  virtual std::string GetAccessKey() = 0;
  virtual bool IsSpeakerMuted() = 0;
  virtual bool IsMicMuted() = 0;
};
