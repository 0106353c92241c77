#include "vnc_server/VNCServerImpl.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "gui/IGUI.h"
#include "log/Log.h"
#include "net/IConnector.h"
#include "net/Transport.h"
#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/Reflector.h"
#include "utilities/CByteStorage.h"
#include "utilities/TaskSequencer.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/ControllerSessionEvents.h"
#include "vnc_server/ISessionEvents.h"
#include "vnc_server/RateMeasurer.h"

namespace {

constexpr int kBlockSize = 64;

// The process-wide framework's parts, looked up when needed: the session
// may be made before the I/O thread has created the framework.
HubNetwork DefaultNetwork(HubNetwork network) {
  if (!network.connector) {
    network.connector = [](bool tls) -> IConnector* {
      transport::Transport* t = transport::Transport::Instance();
      if (!t) return nullptr;
      return tls ? t->GetTLSConnector() : t->GetTCPConnector();
    };
  }
  if (!network.timers) {
    network.timers = []() -> TimerFactory* {
      transport::Transport* t = transport::Transport::Instance();
      return t ? t->GetTimerFactory() : nullptr;
    };
  }
  return network;
}

ProxyManager::ListenerMaker DefaultListener(ProxyManager::ListenerMaker maker) {
  if (maker) return maker;
  return []() -> std::shared_ptr<IListener> {
    transport::Transport* t = transport::Transport::Instance();
    return t ? t->CreateListener(0) : nullptr;
  };
}

// Peer bytes in a log line: printable characters, the rest as '.'.
std::string Printable(const CByteStorage& data) {
  std::string text(data.Data() ? data.Data() : "", data.Length());
  for (char& c : text) {
    if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
  }
  return text;
}

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::shared_ptr<VNCServerImpl> VNCServerImpl::Create(VNCServerOptions options) {
  std::shared_ptr<VNCServerImpl> server(new VNCServerImpl(std::move(options)));
  server->Construct();
  return server;
}

VNCServerImpl::VNCServerImpl(VNCServerOptions options)
    : ProxyManager(DefaultNetwork(options.network), DefaultListener(options.makeListener)),
      options_(std::move(options)) {
  ThreadPool& pool = options_.pool ? *options_.pool : ThreadPool::Instance();
  captureSequencer_ = std::make_unique<TaskSequencer>(pool);
  controlSequencer_ = std::make_unique<TaskSequencer>(pool);
  sentUpdates_ = std::make_shared<RateMeasurer>("Sent updates per second:", 30);
  if (options_.primaryMonitor) sharedAreaKind_ = IGUI::SharedArea(options_.primaryMonitor());
}

void VNCServerImpl::Construct() {
  if (options_.createCapture) {
    capture_ = options_.createCapture();
    if (capture_) capture_->SetBlockSize(kBlockSize);
  }
  SetState(kIdle);
}

VNCServerImpl::~VNCServerImpl() { Shutdown(); }

// --- Posting and reports ------------------------------------------------------

void VNCServerImpl::PostControl(std::function<void(VNCServerImpl&)> body) {
  std::shared_ptr<VNCServerImpl> self = weak_from_this().lock();
  if (!self) return;
  controlSequencer_->Post([self, body = std::move(body)] { self->RunControl(body); });
}

void VNCServerImpl::PostCapture(std::function<void(VNCServerImpl&)> body) {
  std::shared_ptr<VNCServerImpl> self = weak_from_this().lock();
  if (!self) return;
  captureSequencer_->Post([self, body = std::move(body)] { body(*self); });
}

void VNCServerImpl::RunControl(const std::function<void(VNCServerImpl&)>& body) {
  std::vector<Report> reports;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    pendingReports_ = &reports;
    try {
      body(*this);
    } catch (const std::exception& e) {
      LogError("VNCServer: a control task failed: %s", e.what());
    } catch (...) {
      LogError("VNCServer: a control task failed");
    }
    pendingReports_ = nullptr;
  }
  if (reports.empty()) return;
  std::shared_ptr<ISessionEvents> events = GetEventSink();
  if (!events) return;
  for (const Report& report : reports) {
    try {
      report(*events);
    } catch (const std::exception& e) {
      LogError("VNCServer: a report failed: %s", e.what());
    }
  }
}

void VNCServerImpl::MakeReport(Report report) {
  if (pendingReports_) {
    pendingReports_->push_back(std::move(report));
    return;
  }
  if (std::shared_ptr<ISessionEvents> events = GetEventSink()) report(*events);
}

std::shared_ptr<ISessionEvents> VNCServerImpl::GetEventSink() {
  std::lock_guard<std::mutex> lock(sinkLock_);
  return events_;
}

void VNCServerImpl::SetEventSink(const std::shared_ptr<ProxyController>& sink) {
  SetEvents(sink ? std::make_shared<ControllerSessionEvents>(sink) : nullptr);
}

void VNCServerImpl::SetEvents(const std::shared_ptr<ISessionEvents>& events) {
  std::lock_guard<std::mutex> lock(sinkLock_);
  events_ = events;
}

// --- Operations of the web UI bridge ------------------------------------------

void VNCServerImpl::Run() {
  LogInfo("Run VNC Server");
  std::shared_ptr<VNCServerImpl> self = shared_from_this();
  if (options_.createReflector) {
    reflector_ = options_.createReflector(self);
  } else {
    reflector_ = Reflector::Create(self, 0, 0, false, false, true, 4096);
  }
  if (!reflector_) {
    LogError("VNCServer::Run: the reflector could not be made; sharing will not start");
    return;
  }
  frameBuffer_ = reflector_->GetFrameBuffer();
  sentUpdates_->SetCallback(std::make_shared<WeakRateCallback<VNCServerImpl>>(weak_from_this()));
}

void VNCServerImpl::SetHubConnectionInfo(const HubParameters& parameters) {
  const int state = GetState();
  if (state != kIdle && state != kStopped) {
    if (std::shared_ptr<ISessionEvents> events = GetEventSink()) events->ReplyInProgress();
    return;
  }
  PostControl([parameters](VNCServerImpl& s) { s.DoStart(parameters); });
}

void VNCServerImpl::DoStart(const HubParameters& parameters) {
  // A second START may have passed the caller's check before the first ran.
  if (GetState() != kIdle && GetState() != kStopped) {
    MakeReport([](ISessionEvents& e) { e.ReplyInProgress(); });
    return;
  }
  updateRequested_ = true;
  captureReady_ = true;
  const bool tls = parameters.has_ssl_port;
  const std::string direct = tls ? parameters.ssl_hubhost + ":" + parameters.ssl_hubport
                                 : parameters.hubhost + ":" + parameters.hubport;
  hubData_.data[0] = parameters.bosh_hubhost + ":" + parameters.bosh_hubport;
  hubData_.data[1] = direct;
  hubData_.data[2] = parameters.hubhost;
  hubData_.data[3] = parameters.hubport;
  LogInfo("Hub conncetion info %s ssl enabled =%d ", direct.c_str(), tls ? 1 : 0);
  std::shared_ptr<ISessionEvents> events = GetEventSink();
  SetHubInfo(parameters.appid, parameters.hostid, tls, hubData_, events ? events->GetRemoteLogger() : nullptr);
  {
    std::lock_guard<std::mutex> lock(textLock_);
    shareId_ = parameters.appid;
  }
  MakeConnection();
}

void VNCServerImpl::SetSuspended(bool suspended) {
  PostControl([suspended](VNCServerImpl& s) { s.DoSetSuspended(suspended); });
}

void VNCServerImpl::SetSharedArea(IGUI::SharedArea area, IGUI::WindowHandle window) {
  PostControl([area, window](VNCServerImpl& s) { s.DoSetSharedArea(area, window); });
}

void VNCServerImpl::SetRemoteControl(bool enable, const std::string& viewer) {
  PostControl([enable, viewer](VNCServerImpl& s) { s.DoSetRemoteControl(enable, viewer); });
}

void VNCServerImpl::Pause(bool requestedByUi) {
  PostControl([requestedByUi](VNCServerImpl& s) { s.DoPause(requestedByUi); });
}

void VNCServerImpl::Resume(bool requestedByUi) {
  PostControl([requestedByUi](VNCServerImpl& s) { s.DoResume(requestedByUi); });
}

void VNCServerImpl::OnDisplayChange(int bitsPerPixel, int width, int height) {
  PostControl([=](VNCServerImpl& s) { s.NewScreenResolution(bitsPerPixel, width, height); });
}

void VNCServerImpl::ScheduleCapture() {
  PostControl([](VNCServerImpl& s) { s.InitCapture(); });
}

void VNCServerImpl::Stop() {
  PostControl([](VNCServerImpl& s) { s.DoStop(); });
}

void VNCServerImpl::SetHubConnectionData(const HubConnectionData& data) {
  PostControl([data](VNCServerImpl& s) { s.hubData_ = data; });
}

void VNCServerImpl::SetProxyServer(const VncServerSettings& settings) {
  if (!settings.enabled) return;
  // Local viewers get the desktop without a password: only this machine may
  // be one.
  if (!IsLoopback(settings.hostip)) {
    LogError("VNC_Server: hostip \"%s\" is not a loopback address; the local viewer listener stays closed",
             settings.hostip.c_str());
    return;
  }
  const std::string address = settings.hostip + ":" + settings.port;
  if (!StartLocalListener(address)) {
    LogError("VNC_Server: the local viewer listener could not open on %s", address.c_str());
    return;
  }
  LogInfo("VNC_Server: local viewers are accepted on %s (port %u)", settings.hostip.c_str(),
          static_cast<unsigned>(GetLocalListenerPort()));
}

std::string VNCServerImpl::GetShareId() {
  std::lock_guard<std::mutex> lock(textLock_);
  return shareId_;
}

std::string VNCServerImpl::GetRemoteController() {
  std::lock_guard<std::mutex> lock(textLock_);
  return remoteController_;
}

// --- Control task bodies ---------------------------------------------------------

void VNCServerImpl::DoSetSuspended(bool suspend) {
  if (GetState() != kSharing) return;
  if (suspended_ && !suspend) {
    suspended_ = false;
    MakeReport([](ISessionEvents& e) { e.SharingResumed(); });
  } else if (!suspended_ && suspend) {
    suspended_ = true;
    MakeReport([](ISessionEvents& e) { e.SharingSuspended(); });
  }
}

void VNCServerImpl::DoSetSharedArea(IGUI::SharedArea area, IGUI::WindowHandle window) {
  if (area == sharedAreaKind_ && window == sharedWindow_) return;
  sharedAreaKind_ = area;
  sharedWindow_ = window;
  sharedAreaChanged_ = true;
}

void VNCServerImpl::DoSetRemoteControl(bool enable, const std::string& controller) {
  remoteControl_ = enable;
  remoteControlBlocked_ = false;
  if (enable) {
    MakeReport([controller](ISessionEvents& e) { e.RemoteControlEnabled(controller); });
  } else {
    MakeReport([](ISessionEvents& e) { e.RemoteControlDisabled(); });
  }
  std::lock_guard<std::mutex> lock(textLock_);
  remoteController_ = controller;
}

void VNCServerImpl::DoPause(bool fromUi) {
  paused_ = true;
  if (fromUi) {
    MakeReport([](ISessionEvents& e) { e.NotifySharingPaused(); });
  } else {
    MakeReport([](ISessionEvents& e) { e.RequestPauseSharing(); });
  }
}

void VNCServerImpl::DoResume(bool fromUi) {
  paused_ = false;
  if (!GetEventSink()) return;
  if (capture_ && !capture_->IsNorvShared()) {
    MakeReport([](ISessionEvents& e) {
      if (std::shared_ptr<IGUI> gui = e.GetGui()) gui->MinimizeAppWindow(true);
    });
  }
  if (fromUi) {
    MakeReport([](ISessionEvents& e) { e.NotifySharingUnpaused(); });
  } else if (suspended_) {
    MakeReport([](ISessionEvents& e) {
      e.RequestUnpauseSharing();
      e.RequestResumeSharing();
    });
  } else {
    MakeReport([](ISessionEvents& e) {
      e.RequestUnpauseSharing();
      e.SharingResumed();
    });
  }
}

void VNCServerImpl::NewScreenResolution(int bitsPerPixel, int width, int height) {
  LogInfo(" VNCServer::NewScreenResolution bits_per_pixel = %d,  (%d, %d)", bitsPerPixel, width, height);
  captureReinitialise_ = true;
}

void VNCServerImpl::DoStop() {
  {
    std::lock_guard<std::mutex> lock(textLock_);
    shareId_.clear();
  }
  updateRequestStatus_ = UpdateRequestStatus();
  if (remoteControl_) DoSetRemoteControl(false, std::string());
  if (GetState() != kStopped) {
    if (capture_) capture_->WakeCapture();
    PostCapture([](VNCServerImpl& s) { s.CloseCapture(); });
    ProxyManager::CleanUp();
    SetState(kStopped);
    MakeReport([](ISessionEvents& e) { e.SharingStopped(); });
  }
  paused_ = false;
  suspended_ = false;
  SetReconnecting(false);
}

void VNCServerImpl::DoReconnect() {
  if (GetState() == kStopped) return;
  SetState(kReconnecting);
  if (capture_) capture_->WakeCapture();
  ProxyManager::DoReconnect();
}

void VNCServerImpl::StartSession() {
  if (!reflector_) return;
  updateRequestStatus_ = UpdateRequestStatus();
  captureReinitialise_ = false;
  std::shared_ptr<VNCServerImpl> self = shared_from_this();
  reflector_->SetInputHandler(self);
  reflector_->SetCallbackHandler(self);
  IDesktopCapture::update_area_status result = IDesktopCapture::uas_ok;
  if (capture_) {
    capture_->SetPaused(paused_);
    result = capture_->InitializeSharedArrea(sharedWindow_, sharedAreaKind_);
  }
  clients_.clear();
  if (result != IDesktopCapture::uas_ok) {
    HandleUpdateAreaFailed(result);
    return;
  }
  ScheduleCapture();
}

void VNCServerImpl::HandleUpdateAreaFailed(IDesktopCapture::update_area_status status) {
  // What each failure means for the share (closed or minimised windows and
  // their GUI notices) is the update cycle's.
  LogWarning("VNCServer: the shared area could not be set up (status %d)", static_cast<int>(status));
}

void VNCServerImpl::InitCapture() {
  const int state = GetState();
  if (!captureReady_ || state == kIdle || state == kStopped || state == kConnecting) return;
  captureReady_ = false;
  PostCapture([](VNCServerImpl& s) { s.CaptureOnce(); });
}

void VNCServerImpl::CaptureOnce() {
  // The grab of the shared area, its changes and the cursor go here with
  // the update cycle; a pass without them still finishes a start.
  PostControl([](VNCServerImpl& s) { s.CaptureDone(); });
}

void VNCServerImpl::CaptureDone() {
  captureReady_ = true;
  if (GetState() != kAccepted) return;
  SetState(kSharing);
  if (m_ProxyConnection) {
    m_ProxyConnection->AttachToReflector();
    // What the hub sent right after its answer is the start of its RFB.
    std::shared_ptr<CByteStorage> held = TakeHeldBytes();
    std::shared_ptr<IReflectorSlot> slot = m_ProxyConnection->GetSlot();
    if (held && slot) slot->OnData(held->Data(), held->Length());
  }
  if (!IsReconnecting()) MakeReport([](ISessionEvents& e) { e.SharingStarted(); });
  SetReconnecting(false);
}

void VNCServerImpl::CloseCapture() {
  if (capture_) capture_->Release();
}

// --- Connection events ---------------------------------------------------------

std::shared_ptr<IProxyManager> VNCServerImpl::GetProxyManager() { return shared_from_this(); }

void VNCServerImpl::OnHubHandshakeFailed() {
  MakeReport([](ISessionEvents& e) { e.HubHandshakeFailed(); });
}

void VNCServerImpl::OnInvalidUser() {
  MakeReport([](ISessionEvents& e) { e.InvalidUser(); });
}

void VNCServerImpl::OnHubUnsupportedVersion() {
  MakeReport([](ISessionEvents& e) { e.HubUnsupportedVersion(); });
}

void VNCServerImpl::HandleTimeout(const ACE_Time_Value&) {
  LogWarning("Reconnect to HUB");
  PostControl([](VNCServerImpl& s) { s.DoReconnect(); });
}

void VNCServerImpl::OnHubConnectFailed(const std::shared_ptr<ProxyConnection>& connection) {
  PostControl([connection](VNCServerImpl& s) {
    // A connection the session has let go of reports nothing.
    if (connection != s.m_ProxyConnection) return;
    s.MakeReport([](ISessionEvents& e) { e.HubConnectFailed(); });
    s.SetState(kIdle);
  });
}

void VNCServerImpl::OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) {
  PostControl([connection](VNCServerImpl& s) {
    if (connection->GetId() < 0) {
      if (connection != s.m_ProxyConnection) {
        connection->MarkClosed();
        connection->Close(true);
        return;
      }
      s.ProxyManager::OnConnectionOpened(connection);
      return;
    }
    LogInfo("Client connection id = %d opened.", connection->GetId());
    s.PostControl([connection](VNCServerImpl& t) { t.OnClientConnectionOpened(connection); });
  });
}

void VNCServerImpl::OnClientConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) {
  connection->AttachToReflector();
  const int state = GetState();
  if (state == kIdle || state == kStopped) {
    SetState(kAccepted);
    PostControl([](VNCServerImpl& s) { s.StartSession(); });
  }
}

void VNCServerImpl::OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                                     const std::shared_ptr<ProxyConnection>& connection) {
  PostControl([data, connection](VNCServerImpl& s) { s.HandleConnectionData(data, connection); });
}

void VNCServerImpl::HandleConnectionData(const std::shared_ptr<CByteStorage>& data,
                                         const std::shared_ptr<ProxyConnection>& connection) {
  if (connection->GetId() == ProxyConnection::kHubId && connection != m_ProxyConnection) {
    LogWarning("VNCServer::OnConnectionData %s from destroyed connection %p, m_ProxyConnection is %p ",
               Printable(*data).c_str(), static_cast<const void*>(connection.get()),
               static_cast<const void*>(m_ProxyConnection.get()));
    return;
  }
  switch (GetState()) {
    case kConnecting:
      ProxyManager::OnConnectionData(data, connection);
      if (GetState() == kAccepted) StartSession();
      break;
    case kAccepted:
      // The hub may speak before the slot exists; keep its bytes in order.
      HoldBytes(data);
      break;
    case kSharing:
      if (std::shared_ptr<IReflectorSlot> slot = connection->GetSlot()) slot->OnData(data->Data(), data->Length());
      break;
    case kStopped:
      LogWarning("VNCServer::OnConnectionData %s connection %p, but state is stopped. Close the connection ",
                 Printable(*data).c_str(), static_cast<const void*>(connection.get()));
      connection->Close(true);
      break;
    default:
      break;
  }
}

void VNCServerImpl::OnSlotData(const std::shared_ptr<CByteStorage>& data,
                               const std::shared_ptr<ProxyConnection>& connection) {
  PostControl([data, connection](VNCServerImpl&) {
    if (std::shared_ptr<IReflectorSlot> slot = connection->GetSlot()) slot->OnData(data->Data(), data->Length());
  });
}

void VNCServerImpl::OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) {
  PostControl([connection](VNCServerImpl& s) {
    connection->Close(true);
    s.ProxyManager::OnConnectionClosed(connection);
  });
}

void VNCServerImpl::OnUpdateSent(std::function<void()> completion) {
  // The update cycle's bookkeeping joins here; the sender's completion runs
  // in order with the session's other work.
  if (completion) PostControl([completion](VNCServerImpl&) { completion(); });
}

void VNCServerImpl::OnUpdateComplete(int) {}
void VNCServerImpl::OnUpdateRequest() {}

// --- Reflector reports ---------------------------------------------------------

void VNCServerImpl::UpdateRequested(int incremental, int slotId, OpaqueSender sender) {
  PostControl([incremental, slotId, sender](VNCServerImpl& s) {
    s.RfbEx::CallbackHandler::UpdateRequested(incremental, slotId, sender);
  });
}

void VNCServerImpl::ExtensionMessage(int type, int length, const void* bytes) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return;
  std::string copy(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  PostControl([type, copy](VNCServerImpl& s) {
    s.RfbEx::CallbackHandler::ExtensionMessage(type, static_cast<int>(copy.size()), copy.data());
  });
}

void VNCServerImpl::UpdateSent(int) {}

void VNCServerImpl::RemoveClient(int slotId) {
  PostControl([slotId](VNCServerImpl& s) {
    LogTrace("Remove client id %d", slotId);
    s.clients_.erase(slotId);
  });
}

void VNCServerImpl::UpdateRequestReceived(int, int clientId) { clients_.insert(clientId); }

// Remote input runs in order with the session's other control steps, which
// own the flags it reads and the blocked flag it writes.
void VNCServerImpl::PtrEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) {
  PostControl([buttonMask, x, y](VNCServerImpl& s) {
    RemoteInputSession session{s.remoteControl_.load(), s.paused_.load(), &s.remoteControlBlocked_, s.capture_.get(),
                               {}};
    s.remoteInput_->PtrEvent(session, buttonMask, x, y);
  });
}

void VNCServerImpl::KeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key) {
  PostControl([down, padding, key](VNCServerImpl& s) {
    RemoteInputSession session{s.remoteControl_.load(), s.paused_.load(), &s.remoteControlBlocked_, s.capture_.get(),
                               {}};
    s.remoteInput_->KeyEvent(session, down, padding, key);
  });
}
void VNCServerImpl::OnRate(int) {}

// --- End of the session ----------------------------------------------------------

void VNCServerImpl::CleanUpSession() {
  ProxyManager::CleanUp();
  DoSetSuspended(true);
  controlSequencer_->PostLast(std::make_shared<Task>([] {}));
  captureSequencer_->PostLast(std::make_shared<Task>([] {}));
  SetState(kIdle);
}

void VNCServerImpl::Shutdown() {
  if (shutDown_.exchange(true)) return;
  std::vector<Report> reports;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    pendingReports_ = &reports;
    if (GetState() != kIdle) {
      CleanUpSession();
    } else {
      controlSequencer_->PostLast(std::make_shared<Task>([] {}));
      captureSequencer_->PostLast(std::make_shared<Task>([] {}));
    }
    pendingReports_ = nullptr;
  }
  if (std::shared_ptr<ISessionEvents> events = GetEventSink()) {
    for (const Report& report : reports) report(*events);
  }
  CloseLocalListener();
  // The reflector holds the session as its handlers.
  if (reflector_) {
    reflector_->SetCallbackHandler(nullptr);
    reflector_->SetInputHandler(nullptr);
  }
  LogInfo("VNC Server Shut Down");
}
