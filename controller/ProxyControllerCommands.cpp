// The web UI's own commands to the controller (type COMMAND, after every
// member had its turn): the version handshake, starting and steering the
// screen-sharing session, remote control, the end of the meeting, the
// services state, the session state and the chimes. Run on the I/O thread.

#include <utility>

#include "app/HubParameters.h"
#include "app/ProgramVersion.h"
#include "app/SystemInformationLog.h"
#include "controller/ActionRequest.h"
#include "controller/FlatElementList.h"
#include "controller/HubParameterCheck.h"
#include "controller/ProxyController.h"
#include "controller/UiException.h"
#include "log/Log.h"
#include "vnc_server/VNCServer.h"

namespace {

// The request may be taken by the command (CLEAR_ALERT hands it to the GUI).
using Request = std::unique_ptr<ActionRequest>;
using Command = void (*)(ProxyController& controller, Request& request, int connectionId);

struct CommandEntry {
  const char* id;
  Command run;
};

template <typename Action>
void WithVnc(ProxyController& controller, Action&& action) {
  if (std::shared_ptr<VNCServer> vnc = controller.GetVncServer()) action(*vnc);
}

template <typename Action>
void WithGui(ProxyController& controller, Action&& action) {
  if (std::shared_ptr<IGUI> gui = controller.GetGui()) action(*gui);
}

void Start(ProxyController& c, Request& r, int id) {
  const int controlling = c.GetControllingConnectionId();
  if (controlling == -1 || controlling == id) {
    c.OnStartCommand(*r, id);
  } else {
    c.ReplyInProgress(id);
  }
}

void Stop(ProxyController& c, Request&, int) {
  WithVnc(c, [](VNCServer& vnc) { vnc.Stop(); });
}

// Only VERSION, START and GET_SERVICES_STATE care which connection sent them.
const CommandEntry kCommands[] = {
    {"VERSION", [](ProxyController& c, Request&, int id) { c.OnVersionCommand(id); }},
    {"START", Start},
    {"SUSPEND",
     [](ProxyController& c, Request&, int) { WithVnc(c, [](VNCServer& vnc) { vnc.SetSuspended(true); }); }},
    {"RESUME",
     [](ProxyController& c, Request&, int) { WithVnc(c, [](VNCServer& vnc) { vnc.SetSuspended(false); }); }},
    {"STOP", Stop},
    {"END", [](ProxyController& c, Request&, int) { c.OnClose(); }},
    // The GUI finds the dialog by the request and releases it without a reply.
    {"CLEAR_ALERT",
     [](ProxyController& c, Request& r, int) { WithGui(c, [&r](IGUI& gui) { gui.ClearAlert(std::move(r)); }); }},
    {"RC_ENABLE",
     [](ProxyController& c, Request& r, int) {
       WithVnc(c, [&r](VNCServer& vnc) { vnc.SetRemoteControl(true, r->m_param); });
     }},
    {"RC_DISABLE", [](ProxyController& c, Request&, int) { c.DisableRemoteControl(); }},
    {"RC_SET_REMOTE_CONTROLLER",
     [](ProxyController& c, Request& r, int) {
       WithGui(c, [&r](IGUI& gui) { gui.SetRemoteController(r->m_param); });
     }},
    // The web UI reports that sharing stopped on its side.
    {"PL_SS_STOPPED", Stop},
    {"PAUSE_SS", [](ProxyController& c, Request&, int) { c.PauseSharing(); }},
    {"GET_SERVICES_STATE", [](ProxyController& c, Request&, int id) { c.SendServicesState(id); }},
    {"STORE_NORV_STATE", [](ProxyController& c, Request& r, int) { c.StoreState(r->m_param); }},
    {"UNPAUSE_SS", [](ProxyController& c, Request&, int) { c.UnpauseSharing(); }},
    {"ENABLE_CHIMES", [](ProxyController& c, Request&, int) { c.SetChimesEnabled(true); }},
    {"DISABLE_CHIMES", [](ProxyController& c, Request&, int) { c.SetChimesEnabled(false); }},
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void ProxyController::RunCommand(std::unique_ptr<ActionRequest>& request, int connectionId) {
  for (const CommandEntry& command : kCommands) {
    if (request->m_id == command.id) {
      command.run(*this, request, connectionId);
      return;
    }
  }
  throw app_exception("wrong id:" + request->m_id);
}

void ProxyController::OnStartCommand(const ActionRequest& request, int connectionId) {
  // A repeat from the controlling connection: its session runs already.
  if (GetControllingConnectionId() != -1) {
    ReplyInProgress(connectionId);
    return;
  }

  HubParameters hub;
  try {
    hub.Parse(request.m_param);
  } catch (const std::string&) {
    const std::string text = " Missing connect to HUB prameter: " + request.m_param;
    LogError("%s", text.c_str());
    throw app_exception(text);
  }
  // Only the field's name: its value is the web UI's text, possibly with
  // line breaks or worse.
  const std::string invalid = FindInvalidHubParameter(hub);
  if (!invalid.empty()) {
    const std::string text = " Invalid connect to HUB parameter: " + invalid;
    LogError("%s", text.c_str());
    throw app_exception(text);
  }
  if (const std::optional<std::vector<std::string>>& domains = HubDomains()) {
    std::string host;
    const std::string outside = FindHubOutsideDomains(hub, *domains, &host);
    if (!outside.empty()) {
      // The host passed the check above: letters, digits, '-', '.', ':' only.
      LogWarning("Refusing START: %s \"%s\" is not in the hub domains", outside.c_str(), host.c_str());
      ReplyInvalidMessage(connectionId);
      return;
    }
  }

  ReplaceAll(hub.sharer, "%20", " ");
  WithGui(*this, [&hub](IGUI& gui) { gui.SetSharerName(hub.sharer); });
  // Controlling before the host hears of it: a session that runs already
  // (its page has gone, reloaded or closed, and this page takes it over)
  // is answered IN_PROGRESS at once, to the controlling connection, which
  // must be this one then, not none.
  LogDebug("Set controlling connection id = %d", connectionId);
  SetControllingConnectionId(connectionId);
  WithVnc(*this, [&hub](VNCServer& vnc) { vnc.SetHubConnectionInfo(hub); });
}

void ProxyController::OnVersionCommand(int connectionId) {
  SendVersion(connectionId);
  SendLogToUi(IRemoteLogger::INFO, "This is Norv Zederid Windows plugin version: " + GetProgramVersion() +
                                       " Binary version is: " + GetModuleFileVersion());
  SendLogToUi(IRemoteLogger::INFO, GetSystemInformationText());
  RequestFirstRunSetting(connectionId);
}

void ProxyController::RequestFirstRunSetting(int connectionId) {
  // The callback table belongs to this controller and runs its entries only
  // through it, so the plain pointer cannot outlive it.
  RegisterCallback(MessageSignature(1, "PL_SETTINGS", "READ"),
                   [this](const ActionRequest* answer) { return OnSettingsRead(answer); });
  RequestSettingsRead({"NotFirstRun"}, connectionId);
}

bool ProxyController::OnSettingsRead(const ActionRequest* request) {
  StoreSettings(request->m_param);
  const std::map<std::string, std::string> settings = GetUiSettings();
  const auto found = settings.find("NotFirstRun");
  SetFirstRun(found == settings.end() || found->second != "yes");
  return true;
}

void ProxyController::DisableRemoteControl() {
  WithVnc(*this, [](VNCServer& vnc) { vnc.SetRemoteControl(false, std::string()); });
}

void ProxyController::PauseSharing() {
  WithGui(*this, [](IGUI& gui) { gui.OnSharingEvent(IGUI::PAUSED_BY_WEB); });
  WithVnc(*this, [](VNCServer& vnc) { vnc.Pause(true); });
}

void ProxyController::UnpauseSharing() {
  WithGui(*this, [](IGUI& gui) { gui.OnSharingEvent(IGUI::UNPAUSED_BY_WEB); });
  WithVnc(*this, [](VNCServer& vnc) { vnc.Resume(true); });
}

void ProxyController::StoreSettings(const std::string& param) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  ParseFlatElementList(param, m_uiSettings);
}

void ProxyController::StoreState(const std::string& param) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  ParseFlatElementList(param, m_sessionState);
}

std::map<std::string, std::string> ProxyController::GetUiSettings() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_uiSettings;
}

std::map<std::string, std::string> ProxyController::GetSessionState() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_sessionState;
}
