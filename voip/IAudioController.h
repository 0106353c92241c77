#pragma once
// The VoIP command bridge as the web UI bridge holds it: it takes the web UI's
// VoIP commands and answers through the sender it is given. Made by the
// controller at its construction and held by shared reference. Every
// operation may be called from any thread; the implementation guards its own
// state, and the operations that do work only post it.

#include <atomic>
#include <functional>
#include <string>

#include "controller/IRemoteLogger.h"

class ActionRequest;

class IAudioController {
 public:
  // Sends a text to the web UI on a connection (-1: the controlling one, or
  // every one when none controls; kEveryUiConnection: every one).
  using UiSender = std::function<void(const std::string& text, int connectionId)>;
  // Forwards one of its log lines to the web UI.
  using RemoteLog = std::function<void(IRemoteLogger::pl_log_severity severity, const std::string& text)>;

  virtual ~IAudioController() = default;

  // Ends any call; with resetTransport the process-wide transport library is
  // dropped too. The work runs later, on the controller's own tasks.
  virtual void OnClose(bool resetTransport) = 0;
  // Ends any call.
  virtual void Stop() = 0;
  virtual void ResetTransport() = 0;
  virtual bool IsSpeakerphoneOn() = 0;
  // The room access key of the current call; empty when none.
  virtual std::string GetAccessKey() = 0;
  // The SIP Call-ID of the current call; empty when none.
  virtual std::string GetCallId() = 0;
  // Parses one <norv> message and offers it as from connection -1.
  virtual bool HandleRequest(const std::string& message) = 0;
  virtual void SetUiSender(UiSender sender) = 0;
  virtual void SetRemoteLog(RemoteLog log) = 0;
  // True when the request was one of its own; nothing else sees it then. The
  // request must not be kept after the call.
  virtual bool ProcessCommand(const ActionRequest* request, int connectionId) = 0;
  // A web-UI connection has closed (a page reloaded or went): what ran for
  // that connection alone ends. Called on the thread that reports the close.
  virtual void OnUiConnectionClosed(int /*connectionId*/) {}

  virtual bool IsMicMuted() { return mic_muted_.load(); }
  virtual bool IsSpeakerMuted() { return speaker_muted_.load(); }
  void SetMicMuted(bool muted) { mic_muted_.store(muted); }
  // The <voip> element of the state answers, values escaped; empty while
  // there is no access key.
  std::string VoipBlock();
  void SetSpeakerMuted(bool muted) { speaker_muted_.store(muted); }

 private:
  std::atomic<bool> mic_muted_{false};
  std::atomic<bool> speaker_muted_{false};
};
