/*
 * Runs the local service through which the web UI drives the client. Init wires up the members
 * (screen sharing, audio, video, log uploader, statistics) and opens a loopback command port and a
 * policy port. Each accepted connection gets a numbered handler; its messages come to OnMessage,
 * which offers them to one taker after another, and answers go back through SendToUi. Members may
 * be taken away by a close at any moment, so they are fetched as shared pointers and tested at
 * each use. Closing empties the members once, whichever thread asks for it, and ends by closing
 * the GUI.
 */
#include "controller/ProxyController.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <ace/INET_Addr.h>

#include "app/EnvironmentFunctions.h"
#include "app/HubConnectionData.h"
#include "app/ProcessSettings.h"
#include "app/VncServerSettings.h"
#include "controller/ActionRequest.h"
#include "controller/ControlConnectionHandler.h"
#include "controller/TagReader.h"
#include "controller/UiConnectionId.h"
#include "controller/UiException.h"
#include "controller/UiRedact.h"
#include "controller/WebUiPolicy.h"
#include "controller/statistics/Collector.h"
#include "controller/statistics/CpuSource.h"
#include "controller/statistics/ReportTimer.h"
#include "log/Log.h"
#include "log/LogUploader.h"
#include "net/IConnection.h"
#include "net/TlsContext.h"
#include "net/IConnectionHandler.h"
#include "net/IListener.h"
#include "net/Transport.h"
#include "platform/DomainList.h"
#include "net/OwnUsersConnection.h"
#include "utilities/CByteStorage.h"
#include "utilities/IniFile.h"
#include "video/VideoController.h"
#include "vnc_server/VNCServer.h"
#include "voip/IAudioController.h"

using norv::log::GENERAL;
using norv::log::INFO;
using norv::log::TRACE1;

// Init writes this line to standard output as its last act, when the command port is already
// listening.
const char ProxyController::kReadyLine[] = "NorvZederid Plugin is ready";

namespace {

const char kKeepAliveAnswer[] = "<norv><res><type>KEEP_ALIVE</type><id>PONG</id><action></action></res></norv>\n";
const char kDisablePingPong[] =
    "<norv><req><type>COMMAND</type><id>DISABLE_PING_PONG</id><param></param></req></norv>\n";

// Gives null both for an empty maker and for a maker that returns null. That is no error: the code
// that uses these members tests the pointer each time.
template <typename T>
std::shared_ptr<T> Make(const std::function<std::shared_ptr<T>()>& maker, const char* what) {
  std::shared_ptr<T> member;
  if (maker) member = maker();
  if (!member) LogInfo("ProxyController: no %s yet; running without it", what);
  return member;
}

// Swaps under the lock and hands the old value to the caller, so its destructor runs outside the
// lock. Exchanging with null takes the member out: of two threads closing at once, one gets the
// object and the other gets null.
template <typename T>
std::shared_ptr<T> Exchange(std::mutex& mutex, std::shared_ptr<T>& member, std::shared_ptr<T> value) {
  std::lock_guard<std::mutex> lock(mutex);
  std::swap(member, value);
  return value;
}

// The copy keeps the object alive for the caller even if a close takes the member out in the
// meantime.
template <typename T>
std::shared_ptr<T> Copy(std::mutex& mutex, const std::shared_ptr<T>& member) {
  std::lock_guard<std::mutex> lock(mutex);
  return member;
}

// What the listeners get as their acceptor. Listeners and the connections
// they made keep a plain pointer to it, possibly past the controller's end,
// so it is never destroyed and reaches the controller through a weak pointer;
// a connection that arrives after the controller has gone is refused.
class ListenerAcceptor : public IConnectionAcceptor {
 public:
  // Each call adds an acceptor that stays until the process ends, so the controller asks once and
  // keeps the pointer (see Acceptor).
  static ListenerAcceptor* For(const std::weak_ptr<ProxyController>& controller) {
    static std::mutex mutex;
    static auto* all = new std::vector<std::unique_ptr<ListenerAcceptor>>();  // reachable for leak checks
    std::lock_guard<std::mutex> lock(mutex);
    all->push_back(std::unique_ptr<ListenerAcceptor>(new ListenerAcceptor(controller)));
    return all->back().get();
  }

  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) override {
    // The locked pointer is held until Accept returns, so the controller can't be destroyed in the
    // middle of it.
    if (std::shared_ptr<ProxyController> controller = m_controller.lock()) return controller->Accept(connection);
    return nullptr;
  }
  // Needs only the handler and the connection, so it works even if the controller went away after
  // Accept.
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    handler->Open(connection);
    connection->ResumeReceive();
  }

 private:
  explicit ListenerAcceptor(std::weak_ptr<ProxyController> controller) : m_controller(std::move(controller)) {}
  std::weak_ptr<ProxyController> m_controller;
};

}  // namespace

// Members call their sender from their own threads. Through a weak pointer
// such a thread could end up holding the last reference and run the
// controller's destructor, which joins that very thread. The gate holds a
// plain pointer instead: the destructor closes it first and waits for a send
// in progress; later sends are dropped.
class ProxyController::SendGate {
 public:
  explicit SendGate(ProxyController* controller) : m_controller(controller) {}

  // The lock is held for the whole action, which is what makes Close wait for it. It is a shared
  // lock, so several member threads can send at the same time. The action must not lead to Close
  // on its own thread, which would then wait for itself.
  template <typename Action>
  void With(Action&& action) {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (m_controller != nullptr) action(*m_controller);
  }
  // Once this returns, no action is running and none will start. The gate itself lives on as long
  // as a sender or logger holds it.
  void Close() {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_controller = nullptr;
  }

 private:
  std::shared_mutex m_mutex;
  ProxyController* m_controller;
};

// May outlive the controller, since it shares only the gate; a line logged after the gate has
// closed is dropped.
class ProxyController::GatedLogger : public IRemoteLogger {
 public:
  explicit GatedLogger(std::shared_ptr<SendGate> gate) : m_gate(std::move(gate)) {}
  void Log(pl_log_severity severity, const std::string& text) override {
    m_gate->With([&](ProxyController& self) { self.SendLogToUi(severity, text); });
  }

 private:
  std::shared_ptr<SendGate> m_gate;
};

// The sender owns a share of the gate, not of the controller, so members can keep copies of it for
// as long as they like.
ProxyController::UiSender ProxyController::MakeSender() const {
  return [gate = m_sendGate](const std::string& text, int connectionId) {
    gate->With([&](ProxyController& self) { self.SendToUi(text, connectionId); });
  };
}

// Builds the members but connects nothing that needs a shared pointer to the controller; that
// pointer does not exist before the constructor ends, so the rest is left to Init. The thread that
// runs this is remembered as the owner, and OnClose treats it differently from the others.
ProxyController::ProxyController(const std::string& version, Options options)
    : m_options(std::move(options)), m_version(version), m_ownerThread(std::this_thread::get_id()) {
  // The last port that Init may try: a first port of 5000 with 3 tries gives 5002, and with 0
  // tries it stays 5000. The policy answer is built here, before it is known which port will open,
  // so it has to be given the whole range.
  const int lastPort = m_options.firstUiPort + (m_options.uiPortTries > 0 ? m_options.uiPortTries - 1 : 0);
  // Filled in before the policy answer and the uploader settings below, which both read the list.
  if (m_options.webUiDomains.empty()) {
    m_options.webUiDomains = WebUiPolicy::DomainsFromIni(iniFile::Instance(), GetLaunchUrl());
  }
  // Domains given by the caller win over the settings. If neither names them, the option stays
  // unset.
  if (!m_options.hubDomains) {
    CString hubDomains;
    if (iniFile::Instance().GetValue("Security", "hub_domains", hubDomains)) {
      m_options.hubDomains = plat::http::ParseDomainList(hubDomains.c_str());
    }
  }
  m_policyAnswer = std::make_shared<const std::string>(
      WebUiPolicy(m_options.webUiDomains, m_options.firstUiPort, static_cast<unsigned short>(lastPort)).Answer());
  m_vncServer = Make(m_options.makeVncServer, "screen-sharing host");
  m_audioController = Make(m_options.makeAudioController, "audio controller");
  m_videoController = Make(m_options.makeVideoController, "video controller");
  // Has to come before the first MakeSender, which copies this pointer; a sender made earlier
  // would hold a null gate.
  m_sendGate = std::make_shared<SendGate>(this);
  m_remoteLogger = std::make_shared<GatedLogger>(m_sendGate);

  m_logUploader = std::make_shared<LogUploader>();
  m_logUploader->SetSender(MakeSender());
  LogUploader::Settings upload;
  // Logs go to the service that serves the web UI, nowhere else.
  upload.allowedDomains = m_options.webUiDomains;
  // The authorities the settings gave every TLS client ([Security] CAfile
  // and CApath), from the one place that loaded them.
  upload.addTrust = [](void* sslContext) {
    return net::TlsContext::Instance().AddTrustTo(static_cast<ssl_ctx_st*>(sslContext));
  };
  m_logUploader->SetSettings(std::move(upload));

  std::shared_ptr<statistics::ReportTimer> timer;
  // With no maker the collector is given a null timer.
  if (m_options.makeStatisticsTimer) timer = m_options.makeStatisticsTimer();
  m_statistics = std::make_shared<statistics::collector>(MakeSender(), std::move(timer));
  m_statistics->AddSource("cpu", std::make_shared<statistics::cpu_source>());
}

ProxyController::~ProxyController() {
  // Comes before anything is taken apart: a send in progress is waited for and later ones are
  // dropped, so member threads no longer reach the controller through their senders while it is
  // being destroyed.
  m_sendGate->Close();
  // Here whatever the thread: the object ends with this call.
  LogInfo("ProxyController::OnClose()");
  RunCloseStep([this] {
    if (m_options.armWatchdog) m_options.armWatchdog();
  });
  // Joins a closing thread that OnClose may have started, since it works on this object and must
  // be done before the members go.
  EndHandedOffClose();
  // Does the whole shutdown if OnClose never ran. After an earlier close the members are already
  // null, and only the quit at the end is repeated.
  RunCloseSteps();
  try {
    StopLogForwarding();
  } catch (const std::exception& e) {
    LogError("ProxyController: %s", e.what());
  }
  if (m_commandListener) {
    m_commandListener->Close();
    m_commandListener.reset();
    LogInfo("Listening controlling socket closed");
  }
  if (m_policyListener) {
    m_policyListener->Close();
    m_policyListener.reset();
    LogInfo("Listening flash policy socket closed");
  }
  // Works on a copy, so the connection lock is not held while the handlers close.
  for (auto& entry : CopyConnections()) entry.second->Close();
}

// Needs the controller to be owned by a shared pointer already, because of shared_from_this. The
// members are wired and screen sharing is started before a port opens, since messages can arrive
// from then on. If no port can be opened it throws a std::string, which a handler for
// std::exception does not catch.
bool ProxyController::Init() {
  // A web UI that goes while a reply is queued, or a closed standard output,
  // must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  StartLogForwarding();

  const UiSender sender = MakeSender();

  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->SetEventSink(shared_from_this());
  if (std::shared_ptr<IAudioController> audio = GetAudioController()) {
    audio->SetUiSender(sender);
    audio->SetRemoteLog([logger = m_remoteLogger](IRemoteLogger::pl_log_severity severity,
                                                  const std::string& text) { logger->Log(severity, text); });
  }
  if (std::shared_ptr<VideoController> video = GetVideoController()) {
    video->SetUiSender(sender);
    // Not the controller itself: the video controller's own thread must never
    // hold the last reference to it.
    video->SetRemoteLogger(m_remoteLogger);
  }
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->Run();

  bool opened = false;
  // Tries the ports in turn and stops at the first that opens. With 5000 as the first port and 3
  // tries, a busy 5000 leads to 5001, and 5002 is not touched. SetPluginPort is called before each
  // try, so its last call names the port that opened; m_uiPort is stored only on success.
  for (int i = 0; i < m_options.uiPortTries && !opened; ++i) {
    const int port = m_options.firstUiPort + i;
    if (port > 65535) break;
    SetPluginPort(port);
    const std::string address = m_options.listenHost + ":" + std::to_string(port);
    LogInfo("ProxyController::Init() opening Flash listen address %s", address.c_str());
    if (Run(address)) {
      m_uiPort.store(port);
      opened = true;
    }
  }
  if (!opened) {
    LogError("Can not initialize proxy controler");
    throw std::string("Can not initialize proxy controler");
  }

  if (std::shared_ptr<statistics::collector> collector = GetStatisticsCollector()) collector->StartDefault();

  std::fputs(kReadyLine, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return true;
}

// Made on first use and not in the constructor, where weak_from_this would still give an empty
// pointer and each connection would be refused.
IConnectionAcceptor* ProxyController::Acceptor() {
  if (m_listenerAcceptor == nullptr) m_listenerAcceptor = ListenerAcceptor::For(weak_from_this());
  return m_listenerAcceptor;
}

// The result tells only whether the command port opened; without the policy port the client runs
// on, with a line in the log. An address that does not parse or is not loopback is refused before
// a listener is made.
bool ProxyController::Run(const std::string& address) {
  LogInfo("Run Proxy Controler");
  m_listenAddress = address;
  transport::Transport* transport = transport::Transport::Instance();
  if (transport == nullptr) {
    LogError("ProxyController::Run: no connection framework");
    return false;
  }

  bool opened = false;
  ACE_INET_Addr command;
  if (command.set(address.c_str()) == 0 && command.is_loopback()) {
    std::shared_ptr<IListener> listener = transport->CreateListener(0);
    if (listener && listener->Open(command, Acceptor())) {
      m_commandListener = std::move(listener);
      opened = true;
    }
  }
  LogInfo(opened ? "Controlling socket opened" : "Can not open controlling socket");

  // Init may call this once for each port it tries, but the policy port is fixed, so it is opened
  // only after a command port has and only if it is not open yet.
  if (opened && !m_policyListener) {
    bool policyOpened = false;
    ACE_INET_Addr policy;
    if (policy.set(m_options.policyPort, m_options.listenHost.c_str()) == 0 && policy.is_loopback()) {
      std::shared_ptr<IListener> listener = transport->CreateListener(0);
      if (listener && listener->Open(policy, Acceptor())) {
        m_policyListener = std::move(listener);
        policyOpened = true;
      }
    }
    LogInfo(policyOpened ? "Flash policy server socket opened" : "Flash policy server socket failed opened");
  }

  // Starting values, set even when the port did not open. From here IsHost is true and
  // GetZederidUrl gives "-1" until SetSessionState changes them.
  SetSessionState("zederid_url", "-1");
  SetSessionState("role", "host");
  return opened;
}

// Returning null refuses the connection. OnAccept does not repeat this check, so it must not be
// reached from a listener by another way.
std::shared_ptr<IConnectionHandler> ProxyController::Accept(const std::shared_ptr<IConnection>& connection) {
  // The port is open to every process on the machine; only ours may drive
  // the client.
  if (!IsOwnUsersConnection(*connection)) return nullptr;
  return OnAccept(connection);
}

void ProxyController::Activate(const std::shared_ptr<IConnectionHandler>& handler,
                               const std::shared_ptr<IConnection>& connection) {
  // In this order, so that the first bytes find an opened handler.
  handler->Open(connection);
  connection->ResumeReceive();
}

// Ids count upwards and are not handed out again, so a late answer to a closed connection can't
// reach a newer one. The handler gets the value that m_endWithLastConnection has now; changing it
// later does not affect connections already made.
std::shared_ptr<ControlConnectionHandler> ProxyController::OnAccept(const std::shared_ptr<IConnection>& connection) {
  int id;
  {
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    id = m_nextConnectionId++;
  }
  auto handler = std::make_shared<ControlConnectionHandler>(weak_from_this(), id, m_endWithLastConnection.load(),
                                                            m_policyAnswer);
  // Given the connection before anyone can find it in the map, so that a
  // send from another thread is not lost before Activate.
  handler->SetConnection(connection);
  {
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    m_connections[id] = handler;
  }
  LogInfo("New controlling connection id = %d", id);
  return handler;
}

// Decides whether this close ends the client. Say connection 1 has driven the client and
// connection 2 has never spoken. When 1 closes, the end is held back; when 2 closes too, the map
// is empty and OnClose runs. If 2 sends a message first, OnMessage drops the held-back end and the
// kind of 2 decides when it closes.
void ProxyController::OnConnClosed(int connectionId, int kind) {
  LogDebug("ProxyController::OnConnClosed(connection id = %d  status = %d )", connectionId, kind);
  std::shared_ptr<ControlConnectionHandler> closed;
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    auto found = m_connections.find(connectionId);
    if (found != m_connections.end()) {
      // Moved out so that the handler is not destroyed under the lock. Its end may log, and a
      // logged line may come back to SendToUi, which needs the same mutex.
      closed = std::move(found->second);
      m_connections.erase(found);
    }
    if (m_connections.empty()) {
      // The last connection ends the client by its own kind or by an end held back earlier. The
      // flag is cleared so that it can't act a second time.
      end = kind == ControlConnectionHandler::KIND_ENDS_APPLICATION || m_endHeldBack;
      m_endHeldBack = false;
    } else if (kind == ControlConnectionHandler::KIND_ENDS_APPLICATION) {
      // Only connections that never spoke (one just opened, a policy
      // request) are left: the last of them to close carries out this
      // end, unless one speaks first and so decides by its own close.
      bool speaking = false;
      for (const auto& entry : m_connections) {
        const int left = entry.second->GetKind();
        speaking = speaking || left == ControlConnectionHandler::KIND_ENDS_APPLICATION ||
                   left == ControlConnectionHandler::KIND_KEEPS_APPLICATION;
      }
      if (!speaking) m_endHeldBack = true;
    }
  }
  closed.reset();
  int controlling = connectionId;
  // Resets the id only if this connection is still the controlling one. With 4 controlling, the
  // close of 3 changes nothing and the close of 4 stores -1.
  if (m_controllingConnectionId.compare_exchange_strong(controlling, -1)) {
    LogDebug("Reset controlling connection.  connection id was %d", connectionId);
  }
  // A reloaded page comes back on a new connection; nothing may go on
  // sending to the old one.
  if (std::shared_ptr<IAudioController> audio = GetAudioController()) audio->OnUiConnectionClosed(connectionId);
  // Comes last and without the lock, since the close steps take the members away and may log.
  if (end) OnClose();
}

void ProxyController::ResetControllingConnection(int connectionId) {
  int controlling = connectionId;
  if (m_controllingConnectionId.compare_exchange_strong(controlling, -1)) {
    LogDebug("Reset controlling connection. connection id = %d", connectionId);
  }
}

// Offers the message to each taker in turn: a one-time callback, audio, video, the log uploader,
// statistics and finally the commands. The first that returns true ends the search, so the order
// decides who wins if two would take the same message. The request stays owned here until the last
// stage. A std::exception from parsing or from a taker is answered with ReplyInvalidMessage.
void ProxyController::OnMessage(const std::string& body, int connectionId) {
  if (IsLogEnabled(INFO, GENERAL)) {
    LogInfo(" connection id %d, Command from NORVWeb %s", connectionId, RedactUiText(body).c_str());
  }
  try {
    {
      // The connection that sent it decides by its own close now.
      std::lock_guard<std::mutex> lock(m_connectionsMutex);
      // Cleared before the body is parsed, so a message that does not parse has this effect too.
      m_endHeldBack = false;
    }
    auto request = std::make_unique<ActionRequest>(body);
    request->m_connectionId = connectionId;
    // Answered ahead of the callbacks, so a callback registered for this type would not be called.
    // While the ping-pong flag is set, the request to stop follows each answer.
    if (request->m_type == "KEEP_ALIVE") {
      SendToUi(kKeepAliveAnswer, connectionId);
      if (process_settings::PingPongDisabled().load()) {
        LogDebug("Asking Flash to stop ping/pong messages.");
        SendToUi(kDisablePingPong, connectionId);
      }
      return;
    }
    if (DispatchToCallback(request.get())) {
      LogTrace("Suscriber processed the message.");
      return;
    }
    if (std::shared_ptr<IAudioController> audio = GetAudioController()) {
      if (audio->ProcessCommand(request.get(), connectionId)) {
        LogTrace("The Audio controller processed the message.");
        return;
      }
    }
    if (std::shared_ptr<VideoController> video = GetVideoController()) {
      // The connection may have closed in the meantime, and then the pointer passed here is null.
      if (video->HandleAction(request.get(), FindConnection(connectionId), connectionId)) {
        LogTrace("The Video controller processed the message.");
        return;
      }
    }
    if (std::shared_ptr<LogUploader> uploader = GetLogUploader()) {
      if (uploader->OnCmd(request.get(), connectionId)) {
        LogTrace("The Log uploader processed the message.");
        return;
      }
    }
    if (std::shared_ptr<statistics::collector> collector = GetStatisticsCollector()) {
      if (collector->OnMessage(request.get())) {
        LogTrace("The Statistics controller processed the message.");
        return;
      }
    }
    DispatchToCommands(request, connectionId);
  } catch (const std::exception& e) {
    LogError("Caught exception while processing message \"%s\": %s", RedactUiText(body).c_str(), e.what());
    ReplyInvalidMessage(connectionId);
  }
}

// Takes the owning pointer by reference because the dialog keeps the request beyond this call. The
// type is a reference into that request, so it must not be read once the request has been moved.
void ProxyController::DispatchToCommands(std::unique_ptr<ActionRequest>& request, int connectionId) {
  const std::string& type = request->m_type;
  if (type == "COMMAND") {
    RunCommand(request, connectionId);
  } else if (type == "ALERT" || type == "INFO" || type == "UPGRADE" ||
             (type == "REQUEST" && !request->m_isResponse)) {
    // The dialog answers later through ReplyToUiRequest. A REQUEST the web
    // UI asks is a meeting request to show; one it answers is a response to
    // a request of ours that no callback took.
    if (std::shared_ptr<IGUI> gui = GetGui()) gui->ShowDialog(std::move(request));
  } else if (type == "REQUEST") {
    LogWarning("Not handled response from Flash!!! %s", RedactUiText(request->m_response).c_str());
  } else if (type == "PL_SETTINGS") {
    StoreSettings(request->m_param);
  } else {
    LogTrace("This message was not processed: %s/%s", type.c_str(), request->m_id.c_str());
    throw app_exception("wrong type:" + type);
  }
}

// Copies shared pointers, so a handler stays alive for the caller even if its connection is
// removed meanwhile. It lets callers use Send and Close without holding the lock.
ProxyController::Connections ProxyController::CopyConnections() {
  std::lock_guard<std::mutex> lock(m_connectionsMutex);
  return m_connections;
}

// Gives null for an id that was never handed out or whose connection has closed.
std::shared_ptr<ControlConnectionHandler> ProxyController::FindConnection(int connectionId) {
  std::lock_guard<std::mutex> lock(m_connectionsMutex);
  auto found = m_connections.find(connectionId);
  return found == m_connections.end() ? nullptr : found->second;
}

// Adds the zero byte that ends a message, so a text of 4 characters goes out as 5 bytes. SendToUi
// gives the same storage to all receivers of a message, so it must not be changed afterwards.
std::shared_ptr<CByteStorage> ProxyController::Framed(const std::string& text) {
  auto bytes = std::make_shared<CByteStorage>(text.data(), text.size());
  const char nul = '\0';
  bytes->Append(&nul, 1);
  return bytes;
}

// Callable from any thread, since it works on a copy of the connections and calls the handlers
// without the lock.
void ProxyController::SendToUi(const std::string& text, int connectionId) {
  // A text that holds both words is still sent, but not logged. The redaction below is done once,
  // and only if the text will be logged.
  const bool logging = IsLogEnabled(INFO, GENERAL) &&
                       !(text.find("NOTIFICATION") != std::string::npos &&
                         text.find("VOIP_AUDIO_LEVEL") != std::string::npos);
  const std::shared_ptr<CByteStorage> bytes = Framed(text);
  const Connections connections = CopyConnections();
  const std::string logged = logging ? RedactUiText(text) : std::string();

  // Replaced by the id of the controlling connection. If the stored id is itself
  // kControllingUiConnection, the text goes to all connections except policy ones.
  if (connectionId == kControllingUiConnection) connectionId = m_controllingConnectionId.load();
  if (connectionId == kControllingUiConnection || connectionId == kEveryUiConnection) {
    for (const auto& entry : connections) {
      // A policy connection expects nothing but its answer.
      if (entry.second->GetKind() == ControlConnectionHandler::KIND_POLICY) continue;
      if (logging) LogInfo("connection id = %d, Send Meswsage to NORV Web %s", entry.first, logged.c_str());
      entry.second->Send(bytes);
    }
    return;
  }
  auto found = connections.find(connectionId);
  if (found == connections.end()) {
    LogError("I have no connection with id %d", connectionId);
    return;
  }
  if (logging) LogInfo("connection id = %d, Send Meswsage to NORV Web %s", connectionId, logged.c_str());
  found->second->Send(bytes);
}

// Counts only connections of the kind that ends the client; one that has not spoken, or that keeps
// the client running, does not make this true. GetKind is called under the lock, so it must
// neither log nor come back for this mutex.
bool ProxyController::HasUiConnection() {
  std::lock_guard<std::mutex> lock(m_connectionsMutex);
  for (const auto& entry : m_connections) {
    if (entry.second->GetKind() == ControlConnectionHandler::KIND_ENDS_APPLICATION) return true;
  }
  return false;
}

void ProxyController::CloseUiConnections() {
  // Handlers are called outside the lock: they log, and a log line may come
  // back here through the log forwarder.
  Connections connections;
  {
    // An end held back for silent connections goes too: these closes
    // reload the web UI, they do not end the client.
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    connections = m_connections;
    m_endHeldBack = false;
  }
  // Two passes, so that CloseFromUi has been called on all of them before the first Close can lead
  // to OnConnClosed.
  for (const auto& entry : connections) {
    if (entry.second->GetKind() == ControlConnectionHandler::KIND_ENDS_APPLICATION) entry.second->CloseFromUi();
  }
  for (const auto& entry : connections) entry.second->Close();
}

// Keeps one failing step from skipping the later ones. Only std::exception is caught; anything
// else passes to the caller, which is why the closing thread has a catch of its own.
void ProxyController::RunCloseStep(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogError("ProxyController::OnClose caught exception %s", e.what());
  }
}

// On the owner thread the steps run here, after a closing thread that may be at work has been
// joined. Any other thread may be one that a step waits for, so it starts a closing thread and
// returns at once; further calls find the flag set and do nothing more.
void ProxyController::OnClose() {
  LogInfo("ProxyController::OnClose()");
  m_closing = true;
  // Armed before the steps, so that it covers the time they take.
  RunCloseStep([this] {
    if (m_options.armWatchdog) m_options.armWatchdog();
  });
  if (std::this_thread::get_id() == m_ownerThread) {
    EndHandedOffClose();
    RunCloseSteps();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_closeMutex);
    // EndHandedOffClose sets the flag as well. A late call therefore can't start a thread after
    // the owner has joined, which would leave a joinable std::thread to be destroyed and so end
    // the process.
    if (m_closeHandedOff) return;
    m_closeHandedOff = true;
    try {
      // The thread uses this object without owning it: the owner thread
      // joins it (in its own close or the destructor) before the object goes.
      m_closer = std::thread([this] {
        LogDebug("ProxyController: closing on a thread of its own");
        try {
          RunCloseSteps();
        } catch (...) {
          LogError("ProxyController::OnClose caught unknown exception");
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to hand off to: closing here beats not closing.
    }
  }
  LogError("ProxyController::OnClose: no closing thread; closing on the calling thread");
  RunCloseSteps();
}

// The thread is moved out under the lock but joined without it, so an OnClose called while the
// steps still run is not blocked by this wait. Calling it again is harmless, since the moved-from
// thread is not joinable.
void ProxyController::EndHandedOffClose() {
  std::thread closer;
  {
    std::lock_guard<std::mutex> lock(m_closeMutex);
    m_closeHandedOff = true;
    closer = std::move(m_closer);
  }
  if (!closer.joinable()) return;
  // Only if the closing thread itself let go of the last reference.
  if (closer.get_id() == std::this_thread::get_id()) {
    closer.detach();
    return;
  }
  closer.join();
}

// Each member is first exchanged with null, so messages that still arrive find it gone, and a
// second run skips it. Calling, closing and releasing are separate steps, so a failure in one does
// not keep the object alive. The uploader goes after the other members and is still there while
// they close.
void ProxyController::RunCloseSteps() {
  // Its destruction stops the reports and waits for its worker.
  std::shared_ptr<statistics::collector> collector = ExchangeStatisticsCollector(nullptr);
  RunCloseStep([&collector] { collector.reset(); });

  std::shared_ptr<VNCServer> vnc = ExchangeVncServer(nullptr);
  if (vnc) {
    RunCloseStep([&vnc] { vnc->GetStatistics().Shutdown(); });
    // Init gave the server this controller as its sink. It is taken back before the release, in
    // case someone else still holds the server.
    RunCloseStep([&vnc] { vnc->SetEventSink(nullptr); });
    RunCloseStep([&vnc] { vnc.reset(); });
  }
  std::shared_ptr<IAudioController> audio = ExchangeAudioController(nullptr);
  if (audio) {
    RunCloseStep([&audio] { audio->OnClose(false); });
    RunCloseStep([&audio] { audio.reset(); });
  }
  std::shared_ptr<VideoController> video = ExchangeVideoController(nullptr);
  if (video) {
    RunCloseStep([&video] { video->Close(-1); });
    RunCloseStep([&video] { video.reset(); });
  }
  std::shared_ptr<LogUploader> uploader = ExchangeLogUploader(nullptr);
  if (uploader) {
    RunCloseStep([this, &uploader] {
      // Without a deadline function the wait has no practical limit.
      uploader->WaitIfNotFinished(m_options.closeDeadline ? m_options.closeDeadline()
                                                          : std::chrono::steady_clock::time_point::max());
    });
    RunCloseStep([&uploader] { uploader.reset(); });
  }
  RunCloseStep([this] { QuitApplication(); });
}

// The flag is set and the GUI read under one lock, and SetGui stores and reads under the same one.
// So either this call sees the new GUI or SetGui sees the flag, and a quit is not lost between
// them. Close is called outside the lock because the GUI may call back into the controller.
void ProxyController::QuitApplication() {
  ClearCallbacks();
  std::shared_ptr<IGUI> gui;
  {
    std::lock_guard<std::mutex> lock(m_guiMutex);
    m_quitRequested = true;
    gui = m_gui.lock();
  }
  if (gui) gui->Close();
}

void ProxyController::SetGui(const std::shared_ptr<IGUI>& gui) {
  if (std::shared_ptr<VideoController> video = GetVideoController()) video->SetGui(gui);
  bool quitRequested = false;
  {
    std::lock_guard<std::mutex> lock(m_guiMutex);
    m_gui = gui;
    quitRequested = m_quitRequested;
  }
  // The web UI can end the client as soon as the command socket is open,
  // before the GUI is attached; that close is carried out now.
  if (quitRequested && gui) {
    LogInfo("ProxyController::SetGui: the client was ended before its GUI came; closing it");
    gui->Close();
  }
}

// The controller does not own the GUI. This gives null before SetGui and after the GUI has been
// destroyed, and otherwise keeps it alive for the caller's use.
std::shared_ptr<IGUI> ProxyController::GetGui() {
  std::lock_guard<std::mutex> lock(m_guiMutex);
  return m_gui.lock();
}

std::shared_ptr<VNCServer> ProxyController::GetVncServer() { return Copy(m_vncMutex, m_vncServer); }
std::shared_ptr<VNCServer> ProxyController::ExchangeVncServer(std::shared_ptr<VNCServer> server) {
  return Exchange(m_vncMutex, m_vncServer, std::move(server));
}
std::shared_ptr<IAudioController> ProxyController::GetAudioController() {
  return Copy(m_audioMutex, m_audioController);
}
std::shared_ptr<IAudioController> ProxyController::ExchangeAudioController(std::shared_ptr<IAudioController> c) {
  return Exchange(m_audioMutex, m_audioController, std::move(c));
}
std::shared_ptr<VideoController> ProxyController::GetVideoController() {
  return Copy(m_videoMutex, m_videoController);
}
std::shared_ptr<VideoController> ProxyController::ExchangeVideoController(std::shared_ptr<VideoController> c) {
  return Exchange(m_videoMutex, m_videoController, std::move(c));
}

std::shared_ptr<statistics::collector> ProxyController::GetStatisticsCollector() {
  return Copy(m_statisticsMutex, m_statistics);
}
std::shared_ptr<statistics::collector> ProxyController::ExchangeStatisticsCollector(
    std::shared_ptr<statistics::collector> c) {
  return Exchange(m_statisticsMutex, m_statistics, std::move(c));
}
std::shared_ptr<LogUploader> ProxyController::GetLogUploader() { return Copy(m_uploaderMutex, m_logUploader); }
std::shared_ptr<LogUploader> ProxyController::ExchangeLogUploader(std::shared_ptr<LogUploader> uploader) {
  return Exchange(m_uploaderMutex, m_logUploader, std::move(uploader));
}

// One callback is kept for each signature; registering again replaces the one before. The GUI
// mutex guards this map too.
void ProxyController::RegisterCallback(const MessageSignature& signature, Callback callback) {
  if (IsLogEnabled(TRACE1, GENERAL)) {
    LogTrace("Registering callback for message signature: %s", signature.ToString().c_str());
  }
  std::lock_guard<std::mutex> lock(m_guiMutex);
  m_callbacks[signature] = std::move(callback);
}

// Returns true only if a callback was found and itself returned true. In the other cases, an
// exception included, OnMessage goes on to the next taker, though the callback has been used up.
bool ProxyController::DispatchToCallback(const ActionRequest* request) {
  try {
    const MessageSignature signature(*request);
    if (IsLogEnabled(TRACE1, GENERAL)) {
      LogTrace("Searching for message callback with key: %s", signature.ToString().c_str());
    }
    Callback callback;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(m_guiMutex);
      auto entry = m_callbacks.find(signature);
      if (entry != m_callbacks.end()) {
        // Taken out of the map before it runs, so it can register itself again for the same
        // signature. It is called without the lock, because RegisterCallback and GetGui need that
        // mutex.
        callback = std::move(entry->second);
        m_callbacks.erase(entry);
        found = true;
      }
    }
    if (!found) return false;
    if (IsLogEnabled(TRACE1, GENERAL)) {
      LogTrace("This message will be handled by callback %s", signature.ToString().c_str());
      LogTrace("Executing one-time callback registered to this message %s/%s", request->m_type.c_str(),
               request->m_id.c_str());
    }
    return callback(request);
  } catch (const std::exception& e) {
    LogWarning("Caught exception from notification callback: %s", e.what());
    return false;
  }
}

// Callbacks that still wait for their message are dropped without being called.
void ProxyController::ClearCallbacks() {
  std::map<MessageSignature, Callback> callbacks;
  {
    std::lock_guard<std::mutex> lock(m_guiMutex);
    callbacks.swap(m_callbacks);
  }
  // Destroyed here, outside the lock: a callable may own things that log.
}

void ProxyController::SetSessionState(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_sessionState[key] = value;
}

// False until Run has stored the first role.
bool ProxyController::IsHost() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  auto found = m_sessionState.find("role");
  return found != m_sessionState.end() && found->second == "host";
}

// Empty before Run and "-1" after it until a real value is stored, so callers have to expect both.
std::string ProxyController::GetZederidUrl() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  auto found = m_sessionState.find("zederid_url");
  return found == m_sessionState.end() ? std::string() : found->second;
}

// Like the other calls passed on to screen sharing below, this does nothing when there is no
// server, be it never made or already taken by a close.
void ProxyController::PauseFromGui(bool requestedByUi) {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->Pause(requestedByUi);
}

void ProxyController::ResumeFromGui(bool requestedByUi) {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->Resume(requestedByUi);
}

void ProxyController::ScheduleCapture() {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->ScheduleCapture();
}

void ProxyController::SetHubConnectionData(const HubConnectionData& data) {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->SetHubConnectionData(data);
}

void ProxyController::SetProxyServer(const VncServerSettings& settings) {
  // Disabled settings are not passed on, so they leave the server as it was.
  if (!settings.enabled) return;
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->SetProxyServer(settings);
}

void ProxyController::OnDisplayChange(int bitsPerPixel, int width, int height) {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->OnDisplayChange(bitsPerPixel, width, height);
}

// The area is set first, so that the bar is refreshed after the change.
void ProxyController::SelectShareTarget(IGUI::SharedArea area, IGUI::WindowHandle window) {
  if (std::shared_ptr<VNCServer> vnc = GetVncServer()) vnc->SetSharedArea(area, window);
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->RefreshBar();
}

// As in the calls below, a notice that comes while no GUI is attached is dropped. Only a quit is
// remembered for SetGui.
void ProxyController::OnContainerProbed() {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->RefreshTrayIcon();
}

void ProxyController::NotifyGui() {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->OnUpdaterFinished();
}

void ProxyController::OnSharedWindowClosed() {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->OnSharedWindowClosed();
}

void ProxyController::OnSharedWindowMinimized() {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->OnSharedWindowMinimized();
}

void ProxyController::MinimizeAppWindowWithVideo() {
  if (std::shared_ptr<IGUI> gui = GetGui()) gui->MinimizeAppWindow(true);
}
