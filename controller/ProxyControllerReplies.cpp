// Every text the controller sends to the web UI: the responses to its
// commands, the notifications of the sharing session, the hub errors, the
// requests of the client and the forwarded log lines. The texts are part of
// the web UI's protocol: element order, empty elements and the final line
// feed are as the web UI expects them. Values are escaped for the UI, which
// leaves plain values as they are.

#include <algorithm>
#include <utility>
#include <vector>

#include "app/ProcessSettings.h"
#include "controller/ActionRequest.h"
#include "controller/ControlConnectionHandler.h"
#include "controller/FlashLogProxy.h"
#include "controller/ProxyController.h"
#include "controller/TagReader.h"
#include "controller/UiConnectionId.h"
#include "controller/UiRedact.h"
#include "log/Exception.h"
#include "log/Log.h"
#include "video/VideoController.h"
#include "vnc_server/VNCServer.h"
#include "voip/IAudioController.h"

using norv::log::GENERAL;
using norv::log::INFO;

namespace {

// SendVersion searches kVersionAnswer for these characters, so both texts must keep the same
// spelling; otherwise find() gives npos and replace() throws.
const char kVersionPlaceholder[] = "<%VERSION%>";
const char kVersionAnswer[] =
    "<norv><res><type>COMMAND</type><id>VERSION</id><action><%VERSION%></action><param></param></res></norv>\n";
const char kInProgress[] = "<norv><res><type>ERR_NORMAL</type><id>IN_PROGRESS</id><action></action></res></norv>\n";

// Both arguments go in unescaped, so they must be fixed texts of this protocol; values from
// outside need EscapeForUi first, as in ReplyToUiRequest.
std::string Response(const std::string& type, const std::string& id) {
  return "<norv><res><type>" + type + "</type><id>" + id + "</id><action></action></res></norv>\n";
}

std::string Notification(const std::string& id) { return Response("COMMAND", id); }

// The request form of the sharing requests, with its empty elements.
std::string SharingRequest(const std::string& id) {
  return "<norv><req><type>COMMAND</type><action1></action1><action2></action2><id>" + id +
         "</id><display></display><param></param></req></norv>\n";
}

norv::log::LogEngine& RequireLogEngine() {
  norv::log::LogEngine* engine = norv::log::LogEngine::Instance();
  if (engine == nullptr) NORV_THROW(norv::log::LogEventHandler, "No LogEngine instance");
  return *engine;
}

}  // namespace

void ProxyController::ReplyInvalidMessage(int connectionId) {
  SendToUi(ControlConnectionHandler::kInvalidMessage, connectionId);
}

void ProxyController::SendVersion(int connectionId) {
  std::string text = kVersionAnswer;
  // The length leaves out the terminating NUL that sizeof counts: 12 - 1 = 11 characters are
  // replaced. The version is escaped, so it cannot break the element around it.
  text.replace(text.find(kVersionPlaceholder), sizeof kVersionPlaceholder - 1, EscapeForUi(m_version));
  SendToUi(text, connectionId);
}

// Builds the param element from the services that exist at this moment. A missing member adds
// nothing, nor does an empty share id or conference id, and the answer still goes out, if need be
// with an empty param. The local shared pointers keep the members alive while they are asked.
void ProxyController::SendServicesState(int connectionId) {
  std::string param;
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) {
    const std::string shareId = vnc->GetShareId();
    if (!shareId.empty()) {
      param += "<screenSharing><id>" + EscapeForUi(shareId) + "</id>";
      const std::string controller = vnc->GetRemoteController();
      if (!controller.empty()) param += "<controller>" + EscapeForUi(controller) + "</controller>";
      if (vnc->IsSuspended()) param += "<suspended>1</suspended>";
      if (vnc->IsPaused()) param += "<paused>1</paused>";
      param += "</screenSharing>";
    }
  }
  if (std::shared_ptr<IAudioController> audio = GetAudioController()) {
    // Appended unescaped, so it must come as ready elements with its values already escaped.
    param += audio->VoipBlock();
  }
  if (std::shared_ptr<VideoController> video = GetVideoController()) {
    const std::string conference = video->GetConferenceId();
    if (!conference.empty()) param += "<video><id>" + EscapeForUi(conference) + "</id></video>";
  }
  SendToUi("<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param>" + param + "</param></res></norv>\n",
           connectionId);
}

// Does not go through SendToUi: with -1 it reaches the controlling connection or nobody, where
// SendToUi would fall back to every message connection. The log line shows the id as it was passed
// in and does not prove that anything was sent.
void ProxyController::ReplyInProgress(int connectionId) {
  if (IsLogEnabled(INFO, GENERAL)) {
    LogInfo("connection id %d, Send Meswsage to NORV Web %s", connectionId, kInProgress);
  }
  if (connectionId == -1) connectionId = m_controllingConnectionId.load();
  if (connectionId == -1) return;
  if (std::shared_ptr<ControlConnectionHandler> handler = FindConnection(connectionId)) handler->Send(Framed(kInProgress));
}

// Takes the request over and frees it on return. A null request and one of type INFO get no
// answer.
void ProxyController::ReplyToUiRequest(std::unique_ptr<ActionRequest> request, int connectionId) {
  if (!request || request->m_type == "INFO") return;
  const std::string answer = "<norv><res><type>" + EscapeForUi(request->m_type) + "</type><id>" +
                             EscapeForUi(request->m_id) + "</id><action>" +
                             EscapeForUi(request->m_responseAction) + "</action></res></norv>\n";
  // The answer belongs to the pages that asked (the one whose request is on
  // screen and those whose same request it replaced), not to the one that
  // shares or to every other one. Once they are all gone (reloaded, a page
  // asks again or takes the answer on its new connection) the controlling
  // connection, or every one, gets it.
  if (connectionId == kControllingUiConnection) {
    // Say connection 4 asked and the replaced ids are 2 and 4: the list 4, 2, 4 is sorted to 2, 4,
    // 4 and cut to 2, 4, so connection 4 is answered once. unique() drops just neighbouring
    // equals, hence the sort.
    std::vector<int> asking{request->m_connectionId};
    asking.insert(asking.end(), request->m_replacedConnectionIds.begin(), request->m_replacedConnectionIds.end());
    std::sort(asking.begin(), asking.end());
    asking.erase(std::unique(asking.begin(), asking.end()), asking.end());
    bool sent = false;
    for (const int asker : asking) {
      // A negative id names no single connection; passed on to SendToUi it would spread the answer
      // to the controlling page or to all of them.
      if (asker < 0 || !FindConnection(asker)) continue;
      SendToUi(answer, asker);
      sent = true;
    }
    if (sent) return;
  }
  SendToUi(answer, connectionId);
}

// The first-run flag is read for the balloon and for the settings request before
// SetFirstRun(false) clears it; clearing it earlier would lose both. All of this depends on there
// being a GUI: without one the flag stays as it was and STARTED alone is sent.
void ProxyController::OnSharingStarted(int connectionId) {
  if (std::shared_ptr<IGUI> gui = GetGui()) {
    gui->MinimizeAppWindow(true);
    gui->ShowFirstRunBalloon(IsFirstRun());
    gui->OnSharingEvent(1);
    if (IsFirstRun()) {
      RequestSettingsStore({{"NotFirstRun", "yes"}}, connectionId);
      SetFirstRun(false);
    }
  }
  SendToUi(Notification("STARTED"), connectionId);
}

void ProxyController::OnSharingStopped(int connectionId) {
  if (std::shared_ptr<IGUI> gui = GetGui()) {
    gui->RestoreAppWindow(true);
    gui->OnSharingEvent(3);
  }
  // Control is given up before the notice goes out, so with connectionId -1 STOPPED reaches every
  // message connection and not just the page that was sharing.
  SetControllingConnectionId(-1);
  SendToUi(Notification("STOPPED"), connectionId);
}

void ProxyController::OnSharingSuspended(int connectionId) {
  if (std::shared_ptr<IGUI> gui = GetGui()) {
    gui->RestoreAppWindow(true);
    gui->OnSharingEvent(2);
  }
  SendToUi(Notification("SUSPENDED"), connectionId);
}

void ProxyController::OnSharingResumed(int connectionId) {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->OnSharingEvent(1);
  SendToUi(Notification("RESUMED"), connectionId);
}

void ProxyController::OnRemoteControlEnabled(const std::string& viewer, int connectionId) {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->SetRemoteController(viewer);
  SendToUi(Notification("RC_ENABLED"), connectionId);
}

void ProxyController::OnRemoteControlDisabled(int connectionId) {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->ClearRemoteController();
  SendToUi(Notification("RC_DISABLED"), connectionId);
}

// Releases control before sending, as OnSharingStopped does, but leaves the GUI alone.
void ProxyController::NotifyEnded(int connectionId) {
  SetControllingConnectionId(-1);
  SendToUi(Notification("ENDED"), connectionId);
}

// The error is sent first, since the action after it may quit the application. The three other hub
// errors below keep the same order.
void ProxyController::OnHubConnectFailed(int connectionId) {
  SendToUi(Response("ERR_CRITICAL", "HUB_CONNECT"), connectionId);
  ApplyHubDisconnectAction();
}

void ProxyController::OnHubHandshakeFailed(int connectionId) {
  SendToUi(Response("ERR_CRITICAL", "HUB_HANDSHAKE"), connectionId);
  ApplyHubDisconnectAction();
}

void ProxyController::OnHubUnsupportedVersion(int connectionId) {
  SendToUi(Response("ERR_CRITICAL", "HUB_UNSUPPORTED_VERSION"), connectionId);
  ApplyHubDisconnectAction();
}

void ProxyController::OnInvalidUser(int connectionId) {
  SendToUi(Response("ERR_NORMAL", "INVALID_USR"), connectionId);
  ApplyHubDisconnectAction();
}

// The setting is read anew at each failure, so a change takes effect at the next one. Quitting
// does not stop the VNC server here; any value other than HUB_DISCONNECT_QUIT stops the server, if
// there is one, and does not quit.
void ProxyController::ApplyHubDisconnectAction() {
  if (process_settings::HubDisconnectAction().load() == process_settings::HUB_DISCONNECT_QUIT) {
    QuitApplication();
    return;
  }
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->Stop();
}

void ProxyController::RequestSettingsRead(const std::vector<std::string>& keys, int connectionId) {
  if (keys.empty()) return;
  std::string text = "<norv><req><type>PL_SETTINGS</type><id>READ</id><param>";
  // The keys become empty elements in the order given, and a key listed twice is asked for twice.
  for (const std::string& key : keys) text += "<" + EscapeForUi(key) + "/>";
  SendToUi(text + "</param></req></norv>", connectionId);
}

void ProxyController::RequestSettingsStore(const std::map<std::string, std::string>& pairs, int connectionId) {
  if (pairs.empty()) return;
  std::string text = "<norv><req><type>PL_SETTINGS</type><id>STORE</id><param>";
  // The map yields its pairs in key order, so the elements come sorted and no key appears twice.
  // The key is escaped once and used for both tags, which keeps them matching.
  for (const auto& pair : pairs) {
    const std::string key = EscapeForUi(pair.first);
    text += "<" + key + ">" + EscapeForUi(pair.second) + "</" + key + ">";
  }
  SendToUi(text + "</param></req></norv>", connectionId);
}

void ProxyController::RequestStopSharing(int connectionId) {
  SendToUi(SharingRequest("PL_STOP_SS"), connectionId);
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->Stop();
}

void ProxyController::RequestPauseSharing(int connectionId) { SendToUi(SharingRequest("PL_PAUSE_SS"), connectionId); }

void ProxyController::RequestUnpauseSharing(int connectionId) {
  SendToUi(SharingRequest("PL_UNPAUSE_SS"), connectionId);
}

void ProxyController::RequestResumeSharing(int connectionId) {
  SendToUi(SharingRequest("PL_RESUME_SS"), connectionId);
}

void ProxyController::NotifySharingPaused(int connectionId) { SendToUi(SharingRequest("SS_PAUSED"), connectionId); }

void ProxyController::NotifySharingUnpaused(int connectionId) {
  SendToUi(SharingRequest("SS_UNPAUSED"), connectionId);
}

// The order is the reverse of RequestStopSharing: the server is told first, with an empty viewer
// name, and then the page. Without a server the page is still told.
void ProxyController::RequestDisableRemoteControl(int connectionId) {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->SetRemoteControl(false, std::string());
  SendToUi("<norv><req><type>COMMAND</type><id>PL_RC_DISABLE</id></req></norv>\n", connectionId);
}

void ProxyController::RequestControllerList(int connectionId) {
  SendToUi("<norv><req><type>REQUEST</type><id>RC_GET_CTRL_LIST</id><action></action></req></norv>", connectionId);
}

void ProxyController::SetRemoteController(const std::string& viewer, int connectionId) {
  SendToUi("<norv><req><type>COMMAND</type><id>RC_SET_REMOTE_CONTROLLER</id><param>" + EscapeForUi(viewer) +
               "</param></req></norv>\n",
           connectionId);
}

// Here the name stands in the type element and the id is empty; SendCameraSetupClosedCommand sends
// the same name as the id of a COMMAND and also tells the GUI.
void ProxyController::SendCameraSetupClosedEvent(int connectionId) {
  SendToUi(
      "<norv><req><type>VIDEO_CAMERA_SETUP_CLOSED</type><action1></action1><action2></action2><id></id>"
      "<display></display><param></param></req></norv>\n",
      connectionId);
}

void ProxyController::SendCameraSetupClosedCommand(int connectionId) {
  SendToUi(SharingRequest("VIDEO_CAMERA_SETUP_CLOSED"), connectionId);
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->NotifyCameraSetupClosed();
}

void ProxyController::SendLogToUi(pl_log_severity severity, const std::string& text) {
  // Stays empty for a severity outside the three cases; the line is still sent, with an empty id.
  const char* name = "";
  switch (severity) {
    case IRemoteLogger::INFO: name = "INFO"; break;
    case IRemoteLogger::WARN: name = "WARN"; break;
    case IRemoteLogger::ERROR: name = "ERROR"; break;
  }
  SendToUi(std::string("<norv><req><type>PL_LOG</type><id>") + name + "</id><param>" + EscapeForUi(text) +
               "</param></req></norv>\n",
           -1);
}

// The engine is required before the check for a running forwarder, so a missing engine throws even
// then. A second call while one runs adds no second handler.
void ProxyController::StartLogForwarding() {
  norv::log::LogEngine& engine = RequireLogEngine();
  if (m_logForwarder) return;
  // Through the gate: the forwarder's thread must never hold the controller.
  m_logForwarder = std::make_shared<FlashLogProxy>(std::weak_ptr<IRemoteLogger>(m_remoteLogger));
  engine.AddHandler(m_logForwarder);
}

void ProxyController::StopLogForwarding() {
  if (!m_logForwarder) return;
  // Moving the pointer empties the member, so a repeated call returns at once, while the local one
  // keeps the forwarder alive until Stop() has run, after the engine was told to drop it.
  std::shared_ptr<FlashLogProxy> forwarder = std::move(m_logForwarder);
  RequireLogEngine().RemoveHandler(FlashLogProxy::kName);
  forwarder->Stop();
}
