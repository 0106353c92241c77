#pragma once
// The hub of the client: listens on loopback for the web UI's connections
// (the command port, the first free of 4949 and the 20 after it, and the
// socket-policy port 843), keeps the connections and the controlling one,
// sends every message to the web UI, owns the screen-sharing session, the
// audio and the video controllers, and ends the session when the web UI says
// so, when the last message connection goes, or at shutdown.
//
// Threads: constructed, Init'ed and destroyed on the main thread (the owner
// thread). Accepts, closes and messages come on the I/O thread. SendToUi,
// the getters, the forwarders, CloseUiConnections, OnClose and the callback
// table may be called from any thread; the close steps run on the owner
// thread or on a closing thread of the controller's own, never on the
// caller's (the I/O thread must go on serving while they wait). No lock of this class is held while it logs or
// calls out (handlers, members, the GUI, callbacks): a log line may come back
// to SendToUi through the log forwarder.
//
// Lives in a std::shared_ptr (std::make_shared): handlers reach it through
// weak pointers; the send functions given to the members go through a gate
// that the destructor closes first, and never keep the controller alive.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/IController.h"
#include "controller/IRemoteLogger.h"
#include "controller/MessageSignature.h"
#include "controller/ProxyControllerOptions.h"
#include "gui/IGUI.h"
#include "net/IConnectionAcceptor.h"

class ActionRequest;
class IAudioController;
class CByteStorage;
class ControlConnectionHandler;
class FlashLogProxy;
class IListener;
class LogUploader;
class VideoController;
class VNCServer;
struct HubConnectionData;
struct VncServerSettings;
namespace statistics {
class collector;
}

class ProxyController : public IConnectionAcceptor,
                        public IController,
                        public IRemoteLogger,
                        public std::enable_shared_from_this<ProxyController> {
 public:
  using Callback = std::function<bool(const ActionRequest*)>;

  using Options = ProxyControllerOptions;

  static const char kReadyLine[];  // "NorvZederid Plugin is ready"

  explicit ProxyController(const std::string& version, Options options = Options());
  ~ProxyController() override;
  ProxyController(const ProxyController&) = delete;
  ProxyController& operator=(const ProxyController&) = delete;

  // Wires the members, opens the sockets and writes the ready line on the
  // standard output. Throws std::string "Can not initialize proxy controler"
  // when no command port of the range opens.
  bool Init();
  // Opens the command listener on address ("host:port") and the policy
  // listener; true when the command listener opened.
  bool Run(const std::string& address);

  // IConnectionAcceptor. Refuses, with a WARN line and before reading
  // anything, a connection whose far end belongs to another user.
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) override;
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override;
  std::shared_ptr<ControlConnectionHandler> OnAccept(const std::shared_ptr<IConnection>& connection);

  // IController. Offers the message, in this order, to the keep-alive
  // answer, the one-time callbacks, the audio controller, the video
  // controller, the log uploader, the statistics collector, the command
  // table, the GUI's dialogs, the unexpected-response warning and the UI
  // settings; the first that takes it ends the dispatch. A message nobody
  // takes, or that fails, is answered INVALID_MSG on its own connection.
  void OnMessage(const std::string& body, int connectionId) override;
  void OnConnClosed(int connectionId, int kind) override;
  void ResetControllingConnection(int connectionId) override;

  // IRemoteLogger: a PL_LOG request to the web UI.
  void Log(pl_log_severity severity, const std::string& text) override { SendLogToUi(severity, text); }
  void SendLogToUi(pl_log_severity severity, const std::string& text);
  // The same as a logger of its own for members and handlers that keep one:
  // it does not keep the controller alive and does nothing once the
  // controller's destruction has begun.
  std::shared_ptr<IRemoteLogger> GetRemoteLogger() const { return m_remoteLogger; }

  // connectionId -1: the controlling connection, or every open message
  // connection when none controls; -2 (kEveryUiConnection): every open
  // message connection. The text is sent with a NUL after it.
  void SendToUi(const std::string& text, int connectionId);

  // Responses to the web UI's commands, to the connection that sent them.
  void ReplyInvalidMessage(int connectionId);
  void SendVersion(int connectionId);
  void SendServicesState(int connectionId);
  // To the given or the controlling connection only; never broadcast.
  void ReplyInProgress(int connectionId);
  // A dialog's answer to an ALERT, UPGRADE or other dialog request; nothing
  // for INFO. Takes the request. connectionId -1 sends it to the connections
  // that asked (the request's own and those of the requests it replaced on
  // screen) while any of them is open.
  void ReplyToUiRequest(std::unique_ptr<ActionRequest> request, int connectionId);

  // Notifications of the sharing session; the VNC server passes -1.
  void OnSharingStarted(int connectionId);
  void OnSharingStopped(int connectionId);
  void OnSharingSuspended(int connectionId);
  void OnSharingResumed(int connectionId);
  void OnRemoteControlEnabled(const std::string& viewer, int connectionId);
  void OnRemoteControlDisabled(int connectionId);
  void NotifyEnded(int connectionId);

  // Hub connection errors; each is followed by the hub-disconnect action.
  void OnHubConnectFailed(int connectionId);
  void OnHubHandshakeFailed(int connectionId);
  void OnHubUnsupportedVersion(int connectionId);
  void OnInvalidUser(int connectionId);
  // "stop" (the default) stops sharing; "quit" ends the application.
  void ApplyHubDisconnectAction();

  // Requests of the client to the web UI.
  void RequestSettingsRead(const std::vector<std::string>& keys, int connectionId);
  void RequestSettingsStore(const std::map<std::string, std::string>& pairs, int connectionId);
  void RequestStopSharing(int connectionId);
  void RequestPauseSharing(int connectionId);
  void RequestUnpauseSharing(int connectionId);
  void RequestResumeSharing(int connectionId);
  void NotifySharingPaused(int connectionId);
  void NotifySharingUnpaused(int connectionId);
  void RequestDisableRemoteControl(int connectionId);
  void RequestControllerList(int connectionId);
  void SetRemoteController(const std::string& viewer, int connectionId);
  void SendCameraSetupClosedEvent(int connectionId);
  void SendCameraSetupClosedCommand(int connectionId);

  // The controller's own commands (type COMMAND), on the I/O thread.
  // START from connectionId when no connection controls: parses and checks
  // the hub parameters, makes connectionId the controlling connection, then
  // hands the parameters to the screen-sharing host. Throws app_exception on a
  // missing or invalid parameter; ignored while a connection controls.
  void OnStartCommand(const ActionRequest& request, int connectionId);
  // The VERSION response, the version and system lines as PL_LOG, then the
  // question for the first-run setting.
  void OnVersionCommand(int connectionId);
  void RequestFirstRunSetting(int connectionId);
  // The web UI's answer to the first-run question; always consumes it.
  bool OnSettingsRead(const ActionRequest* request);
  void DisableRemoteControl();
  void PauseSharing();
  void UnpauseSharing();

  // Flat element lists into the UI settings and the session state.
  void StoreSettings(const std::string& param);
  void StoreState(const std::string& param);
  std::map<std::string, std::string> GetUiSettings();
  std::map<std::string, std::string> GetSessionState();

  // Ends the session: watchdog, members, callbacks, GUI. May run more than
  // once; what is released once is skipped later. A failing step does not
  // skip the later ones. On the owner thread the steps run here, after any
  // close handed off before has ended. From another thread the watchdog is
  // armed and the steps go to the closing thread (once; later calls from
  // other threads only arm).
  void OnClose();
  void QuitApplication();
  // True from the first OnClose on.
  bool IsClosing() const { return m_closing.load(); }

  void SetGui(const std::shared_ptr<IGUI>& gui);
  std::shared_ptr<IGUI> GetGui();

  std::shared_ptr<VNCServer> GetVncServer();
  std::shared_ptr<VNCServer> ExchangeVncServer(std::shared_ptr<VNCServer> server);
  std::shared_ptr<IAudioController> GetAudioController();
  std::shared_ptr<IAudioController> ExchangeAudioController(std::shared_ptr<IAudioController> controller);
  std::shared_ptr<VideoController> GetVideoController();
  std::shared_ptr<VideoController> ExchangeVideoController(std::shared_ptr<VideoController> controller);
  std::shared_ptr<statistics::collector> GetStatisticsCollector();
  std::shared_ptr<statistics::collector> ExchangeStatisticsCollector(std::shared_ptr<statistics::collector> c);
  std::shared_ptr<LogUploader> GetLogUploader();
  std::shared_ptr<LogUploader> ExchangeLogUploader(std::shared_ptr<LogUploader> uploader);

  bool HasUiConnection();
  // Whether the connection of that id is open.
  bool IsUiConnectionOpen(int connectionId) { return FindConnection(connectionId) != nullptr; }
  // Every message connection gives up its role and every connection closes,
  // without ending the session.
  void CloseUiConnections();

  // One-time callbacks, keyed by the message they expect.
  void RegisterCallback(const MessageSignature& signature, Callback callback);
  bool DispatchToCallback(const ActionRequest* request);
  void ClearCallbacks();

  int GetControllingConnectionId() const { return m_controllingConnectionId.load(); }
  void SetControllingConnectionId(int connectionId) { m_controllingConnectionId.store(connectionId); }
  bool IsFirstRun() const { return m_firstRun.load(); }
  void SetFirstRun(bool firstRun) { m_firstRun.store(firstRun); }
  bool AreChimesEnabled() const { return m_chimesEnabled.load(); }
  void SetChimesEnabled(bool enabled) { m_chimesEnabled.store(enabled); }
  bool GetEndWithLastConnection() const { return m_endWithLastConnection.load(); }
  void SetEndWithLastConnection(bool end) { m_endWithLastConnection.store(end); }
  // The command port once Init opened it, else 0. The process-wide UI port
  // text (GetPluginPortString) follows it too.
  int GetUiPort() const { return m_uiPort.load(); }
  const std::string& GetVersion() const { return m_version; }
  // The domains START may name hubs in; unset: any valid hub host.
  const std::optional<std::vector<std::string>>& HubDomains() const { return m_options.hubDomains; }
  // The policy answer, without its NUL.
  const std::string& GetPolicyAnswer() const { return *m_policyAnswer; }

  bool IsHost();
  std::string GetZederidUrl();
  void SetSessionState(const std::string& key, const std::string& value);

  // Forwarders of the GUI shell and the screen-sharing session; each does
  // nothing when its target is absent.
  void PauseFromGui(bool requestedByUi);
  void ResumeFromGui(bool requestedByUi);
  void ScheduleCapture();
  void SetHubConnectionData(const HubConnectionData& data);
  void SetProxyServer(const VncServerSettings& settings);
  void OnDisplayChange(int bitsPerPixel, int width, int height);
  void SelectShareTarget(IGUI::SharedArea area, IGUI::WindowHandle window);
  void OnContainerProbed();
  void NotifyGui();
  void OnSharedWindowClosed();
  void OnSharedWindowMinimized();
  void MinimizeAppWindowWithVideo();

 private:
  using Connections = std::map<int, std::shared_ptr<ControlConnectionHandler>>;
  using UiSender = std::function<void(const std::string& text, int connectionId)>;
  class SendGate;
  class GatedLogger;

  // What the members send with from their own threads. It neither keeps
  // this controller alive (a member thread must never run its destructor)
  // nor reaches it once the destructor has begun.
  UiSender MakeSender() const;

  Connections CopyConnections();
  // The handler of an open connection, or null.
  std::shared_ptr<ControlConnectionHandler> FindConnection(int connectionId);
  // The text with the NUL that ends a message on the wire.
  static std::shared_ptr<CByteStorage> Framed(const std::string& text);
  // The acceptor handed to the listeners; it outlives this controller.
  IConnectionAcceptor* Acceptor();
  // The consumers after the members: commands, dialogs, the unexpected
  // response, the settings. May take the request (the GUI's dialogs).
  void DispatchToCommands(std::unique_ptr<ActionRequest>& request, int connectionId);
  // One command of the table; throws app_exception "wrong id:" otherwise.
  void RunCommand(std::unique_ptr<ActionRequest>& request, int connectionId);
  // Runs one close step; a failure is logged and the next step still runs.
  void RunCloseStep(const std::function<void()>& step);
  // The steps after the watchdog, on the calling thread.
  void RunCloseSteps();
  // Waits for a close handed off to the closing thread; none is handed off
  // afterwards. Owner thread only.
  void EndHandedOffClose();
  // Adds and removes the log handler that forwards error records to the web
  // UI as PL_LOG; both throw without a log engine.
  void StartLogForwarding();
  void StopLogForwarding();

  Options m_options;
  const std::string m_version;
  const std::thread::id m_ownerThread;

  std::mutex m_closeMutex;
  bool m_closeHandedOff = false;  // under m_closeMutex; also set by the owner's close
  std::thread m_closer;           // under m_closeMutex
  std::shared_ptr<const std::string> m_policyAnswer;

  std::shared_ptr<IListener> m_commandListener;  // owner thread only
  std::shared_ptr<IListener> m_policyListener;   // owner thread only
  std::string m_listenAddress;                   // owner thread only
  IConnectionAcceptor* m_listenerAcceptor = nullptr;  // owner thread only; never freed
  std::atomic<int> m_uiPort{0};

  std::mutex m_connectionsMutex;
  Connections m_connections;
  int m_nextConnectionId = 0;  // under m_connectionsMutex
  // The last connection that could end the session closed while only
  // connections that never spoke were open; under m_connectionsMutex.
  bool m_endHeldBack = false;

  std::mutex m_vncMutex;
  std::shared_ptr<VNCServer> m_vncServer;

  std::mutex m_guiMutex;  // the GUI and the callbacks
  std::weak_ptr<IGUI> m_gui;
  bool m_quitRequested = false;  // the close steps asked the GUI to close
  std::map<MessageSignature, Callback> m_callbacks;

  std::atomic<int> m_controllingConnectionId{-1};
  std::atomic<bool> m_firstRun{true};
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_chimesEnabled{false};
  std::atomic<bool> m_endWithLastConnection{true};

  std::mutex m_stateMutex;  // the session state and the UI settings
  std::map<std::string, std::string> m_sessionState;
  std::map<std::string, std::string> m_uiSettings;

  std::shared_ptr<SendGate> m_sendGate;
  std::shared_ptr<IRemoteLogger> m_remoteLogger;  // through m_sendGate

  std::shared_ptr<FlashLogProxy> m_logForwarder;  // owner thread only

  std::mutex m_audioMutex;
  std::shared_ptr<IAudioController> m_audioController;
  std::mutex m_videoMutex;
  std::shared_ptr<VideoController> m_videoController;
  std::mutex m_statisticsMutex;
  std::shared_ptr<statistics::collector> m_statistics;
  std::mutex m_uploaderMutex;
  std::shared_ptr<LogUploader> m_logUploader;
};
