#include "vnc_server/VNCServerImpl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "gui/IGUI.h"
#include <ace/Time_Value.h>

#include "app/ProcessSettings.h"
#include "log/Log.h"
#include "net/HttpClientSettings.h"
#include "net/IConnector.h"
#include "net/LoopbackHost.h"
#include "net/ProxyLogToSink.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "net/Transport.h"
#include "reflector/FbRect.h"
#include "reflector/IFrameBuffer.h"
#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/Reflector.h"
#include "reflector/ReflectorSlot.h"
#include "reflector/ScreenSharingStats.h"
#include "utilities/CByteStorage.h"
#include "utilities/NamedCounter.h"
#include "utilities/TaskSequencer.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/ControllerSessionEvents.h"
#include "vnc_server/ISessionEvents.h"
#include "vnc_server/PerformanceMeasurer.h"
#include "vnc_server/RateMeasurer.h"
#include "vnc_server/RfbLimiter.h"
#include "vnc_server/ScreenUpdates.h"
#include "vnc_server/UpdateCycleRules.h"

namespace {

constexpr int kBlockSize = 64;
constexpr int kSendBufferSize = 4096;
constexpr int kStatisticsPeriodSeconds = 30;

const char* UpdateStatusName(int status) {
  switch (status) {
    case 0:
      return "update_requested";
    case 1:
      return "sending_update";
    case 2:
      return "waiting_update_request";
    default:
      return "unknown";
  }
}

std::uint8_t* Bytes(const PixelHandle& picture) {
  return picture ? reinterpret_cast<std::uint8_t*>(picture->Words()) : nullptr;
}

int Milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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
  sentUpdates_ = std::make_shared<RateMeasurer>("Sent updates per second:", kStatisticsPeriodSeconds,
                                                options_.clock);
  limiter_ = options_.limiter ? options_.limiter : &RfbLimiter::Instance();
  timers_ = DefaultNetwork(options_.network).timers;
  if (options_.primaryMonitor) sharedAreaKind_ = IGUI::SharedArea(options_.primaryMonitor());
  if (options_.openInput) {
    RemoteInput::Options input;
    input.openInput = options_.openInput;
    remoteInput_ = std::make_unique<RemoteInput>(std::move(input));
  }
  powerCheckpoint_ = Now();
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

void VNCServerImpl::RunControlHere(std::function<void(VNCServerImpl&)> body, bool drainHere) {
  std::shared_ptr<VNCServerImpl> self = weak_from_this().lock();
  if (!self) return;
  controlSequencer_->RunHereOrPost(
      std::make_shared<Task>([self, body = std::move(body)] { self->RunControl(body, false); }), drainHere);
}

namespace {

// The session whose control step runs on this thread, if any.
thread_local const VNCServerImpl* stepOwner = nullptr;

void RunGuardedStep(const std::function<void(VNCServerImpl&)>& body, VNCServerImpl& session) {
  try {
    body(session);
  } catch (const std::exception& e) {
    LogError("VNCServer: a control task failed: %s", e.what());
  } catch (...) {
    LogError("VNCServer: a control task failed");
  }
}

}  // namespace

void VNCServerImpl::RunControl(const std::function<void(VNCServerImpl&)>& body, bool wait) {
  std::vector<Report> reports;
  {
    std::unique_lock<std::mutex> lock(controlMutex_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      // Only Shutdown holds it outside the sequencer, and it may wait for
      // the thread we are on.
      PostControl(body);
      return;
    }
    pendingReports_ = &reports;
    std::vector<std::function<void(VNCServerImpl&)>> after;
    afterStep_ = &after;
    const VNCServerImpl* const outer = stepOwner;
    stepOwner = this;
    RunGuardedStep(body, *this);
    // By index: a step that follows may queue another.
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::function<void(VNCServerImpl&)> next = std::move(after[i]);
      RunGuardedStep(next, *this);
    }
    stepOwner = outer;
    afterStep_ = nullptr;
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

bool VNCServerImpl::AfterThisStep(std::function<void(VNCServerImpl&)>& body) {
  if (stepOwner != this || afterStep_ == nullptr) return false;
  afterStep_->push_back(std::move(body));
  return true;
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
  SetPollInterval(update_cycle::kPollCeilingOnPower);
  if (capture_) capture_->SetBlockSize(kBlockSize);
  std::shared_ptr<VNCServerImpl> self = shared_from_this();
  if (options_.createReflector) {
    reflector_ = options_.createReflector(self);
  } else {
    reflector_ = Reflector::Create(self, 0, 0, false, false, true, kSendBufferSize);
  }
  if (!reflector_) {
    LogError("VNCServer::Run: the reflector could not be made; sharing will not start");
    return;
  }
  frameBuffer_ = reflector_->GetFrameBuffer();
  sentUpdates_->SetCallback(std::make_shared<WeakRateCallback<VNCServerImpl>>(weak_from_this()));
  if (!capture_) return;
  std::shared_ptr<ISessionEvents> events = GetEventSink();
  capture_->SetLogSink(events ? events->GetRemoteLogger() : nullptr);
  // Run happens before any session: nothing else touches the capture yet.
  std::lock_guard<std::mutex> lock(controlMutex_);
  paused_ = false;
  SetCapturePaused(false);
  if (capture_->UpdateSharedArrea() == IDesktopCapture::uas_failed) {
    // Sessions report their own failures when they set up their share; the
    // program runs on.
    LogError("m_DesktopCapture->updateSharedArrea failed");
  }
  OnNewSharedArea();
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
  // A grant that came after the last session's stop was for that session:
  // a new one gives its viewers control only when granted anew.
  if (remoteControl_) DoSetRemoteControl(false, std::string());
  updateRequested_ = true;
  captureReady_ = true;
  startReported_ = false;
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
  if (!IsLoopbackHost(settings.hostip) && !settings.allowRemote) {
    LogError("VNC_Server: hostip \"%s\" is not a loopback address; the local viewer listener stays closed",
             settings.hostip.c_str());
    return;
  }
  // The name may resolve to either loopback; the listener takes IPv4's.
  const std::string host = settings.hostip == "localhost" ? "127.0.0.1" : settings.hostip;
  const std::string address = host + ":" + settings.port;
  if (!StartLocalListener(address, settings.allowRemote)) {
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
  // What the previous controller held down is not handed on, nor left down.
  remoteInput_->ReleaseHeld();
  // A display that can't take injected input (no XTest) refuses control
  // rather than grant it and lose every event.
  if (enable && !remoteInput_->CanInject()) {
    LogError("Remote control refused: no X display with XTest to inject input into");
    enable = false;
  }
  remoteControl_ = enable;
  remoteControlBlocked_ = false;
  if (enable) {
    MakeReport([controller](ISessionEvents& e) { e.RemoteControlEnabled(controller); });
  } else {
    MakeReport([](ISessionEvents& e) { e.RemoteControlDisabled(); });
  }
  std::lock_guard<std::mutex> lock(textLock_);
  remoteController_ = enable ? controller : std::string();
}

void VNCServerImpl::DoPause(bool fromUi) {
  paused_ = true;
  remoteInput_->ReleaseHeld();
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
  StopUpdateTimers();
  updateRequestStatus_ = update_request_status();
  if (remoteControl_) DoSetRemoteControl(false, std::string());
  if (GetState() != kStopped) {
    LogEndOfSessionStatistics();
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
  // A start queued before the shutdown would hand the session back to the
  // reflector, and the two would hold each other for good.
  if (!reflector_ || shutDown_) return;
  updateRequestStatus_ = update_request_status();
  captureReinitialise_ = false;
  std::weak_ptr<VNCServerImpl> weak = weak_from_this();
  pendingUpdateHandler_ = std::make_shared<TimeoutHandler>([weak] {
    if (std::shared_ptr<VNCServerImpl> self = weak.lock()) self->OnPendingUpdateTimer();
  });
  std::shared_ptr<VNCServerImpl> self = shared_from_this();
  reflector_->SetInputHandler(self);
  reflector_->SetCallbackHandler(self);
  clients_.clear();
  if (grabsInFlight_ > 0) {
    // A grab of the last session still uses the share: the new share is set
    // up by the capture's re-initialisation once it has ended.
    sharedAreaChanged_ = true;
    ScheduleCapture();
    return;
  }
  IDesktopCapture::update_area_status result = IDesktopCapture::uas_ok;
  if (capture_) {
    SetCapturePaused(paused_);
    result = capture_->InitializeSharedArrea(sharedWindow_, sharedAreaKind_);
  }
  if (result != IDesktopCapture::uas_ok) {
    HandleUpdateAreaFailed(result);
    return;
  }
  ScheduleCapture();
}

// --- The capture and update cycle ------------------------------------------------

std::chrono::steady_clock::time_point VNCServerImpl::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void VNCServerImpl::InitCapture() {
  if (!capture_ || !frameBuffer_) return;
  if (grabsInFlight_ > 0) {
    // The capture's buffers and frame are rebuilt below; a grab still queued
    // or running uses them, so the rebuild follows its end.
    initDeferred_ = true;
    return;
  }
  initDeferred_ = false;
  struct Guard {
    VNCServerImpl* session;
    ~Guard() {
      if (session) session->ResetCaptureFlags();
    }
  } guard{this};
  if (sharedAreaChanged_ || captureReinitialise_) {
    const IDesktopCapture::update_area_status status = capture_->InitializeSharedArrea(sharedWindow_, sharedAreaKind_);
    if (status != IDesktopCapture::uas_ok) {
      HandleUpdateAreaFailed(status);
      return;
    }
  }
  OnNewSharedArea();
  guard.session = nullptr;
  ResetCaptureFlags();
  if (!sharedRectValid_) {
    HandleUpdateAreaFailed(IDesktopCapture::uas_failed);
    return;
  }
  ExchangeFrameBuffers();
  PostGrab(0, true);
}

void VNCServerImpl::SetCapturePaused(bool paused) {
  capture_->SetPaused(paused);
  capturePaused_ = paused;
}

void VNCServerImpl::ResetCaptureFlags() {
  captureReady_ = false;
  captureReinitialise_ = false;
  sharedAreaChanged_ = false;
  updateRequested_ = true;
  if (grabRecord_) {
    grabRecord_->suspended = suspended_;
    grabRecord_->paused = capturePaused_;
  }
}

void VNCServerImpl::OnNewSharedArea() {
  capture_->Initialize();
  const CaptureRect r = capture_->GetSharedRect();
  LogToSink(GetLogSink(), IRemoteLogger::INFO,
            "New Shared Arrea w = " + std::to_string(r.width) + ", h = " + std::to_string(r.height));
  sharedLeft_ = r.x;
  sharedTop_ = r.y;
  sharedRight_ = int(r.x) + r.width;
  sharedBottom_ = int(r.y) + r.height;
  sharedRectValid_ = CheckSharedRectangle();
  if (frameBuffer_) frameBuffer_->Resize(r.width, r.height);
  // Through the tunnel the reflector writes in the BOSH setting's size
  // (kilobytes, kept within 1 KiB and 64 MiB); the other routes use 4096.
  sendBufferSize_ = kSendBufferSize;
  if (m_ProxyConnection && m_ProxyConnection->IsViaBosh()) {
    const long kilobytes = std::clamp<long>(http_client::BOSH_OUT_BUF_SIZE(), 1, 65536);
    sendBufferSize_ = static_cast<int>(kilobytes * 1024);
  }
  if (frameBuffer_) frameBuffer_->SetSendBufferSize(sendBufferSize_);
  grabRecord_ = std::make_shared<ScreenUpdates>();
  sendRecord_ = std::make_shared<ScreenUpdates>();

  // Fresh pictures of the new size: the capture's own buffer is never handed
  // on, and pictures of the old size leave the pool.
  pool_.SetSize(r.width, r.height);
  capturePrevious_.reset();
  captureCurrent_ = pool_.Take();
  std::uint8_t* previous = nullptr;
  std::uint8_t* current = Bytes(captureCurrent_);
  if (current) capture_->SetBuffers(&previous, &current);
}

bool VNCServerImpl::CheckSharedRectangle() {
  // An area beyond the 16-bit coordinates of RFB cannot be sent: it fails
  // like a lost share rather than wrapping around.
  if (update_cycle::FitsRfb(sharedLeft_, sharedRight_ - sharedLeft_, sharedTop_, sharedBottom_ - sharedTop_)) {
    return true;
  }
  LogError("VNCServer: the shared area (%d, %d, %d, %d) lies beyond 65535", sharedLeft_, sharedTop_, sharedRight_,
           sharedBottom_);
  sharedRight_ = sharedLeft_;
  sharedBottom_ = sharedTop_;
  return false;
}

void VNCServerImpl::ExchangeFrameBuffers() {
  if (!frameBuffer_ || !captureCurrent_) return;
  PixelHandle handed = captureCurrent_;
  PixelHandle back;
  frameBuffer_->SwapBuffer(handed, &back);
  const std::size_t needed = std::size_t(sharedRight_ - sharedLeft_) * std::size_t(sharedBottom_ - sharedTop_) * 4;
  // Refused (the same picture back), or one too small for the frame: the
  // next grab goes into a fresh picture of the pool.
  if (!back || back->Bytes() < needed || back == handed) back = pool_.Take();
  capturePrevious_ = handed;
  captureCurrent_ = back;
  std::uint8_t* previous = Bytes(capturePrevious_);
  std::uint8_t* current = Bytes(captureCurrent_);
  capture_->SetBuffers(&previous, &current);
}

void VNCServerImpl::PostGrab(int delay, bool first) {
  std::shared_ptr<ScreenUpdates> record = grabRecord_;
  if (!record) return;
  ++grabsInFlight_;
  PostCapture([record, delay, first](VNCServerImpl& s) { s.CaptureScreen(record, delay, first); });
}

void VNCServerImpl::CaptureScreen(const std::shared_ptr<ScreenUpdates>& record, int delay, bool first) {
  record->Clear();
  const int wait = update_cycle::CaptureWait(delay);
  if (!record->suspended && capture_) {
    CaptureRect rect;
    rect.width = static_cast<std::uint16_t>(sharedRight_ - sharedLeft_);
    rect.height = static_cast<std::uint16_t>(sharedBottom_ - sharedTop_);
    bool ok = false;
    try {
      ok = capture_->CaptureFrame(rect, record->changes);
    } catch (const std::exception& e) {
      LogError("VNCServer: the grab failed: %s", e.what());
    }
    if (!ok) {
      record->empty = true;
    } else {
      if (first && rect.width > 0 && rect.height > 0) {
        ChangedRect whole;
        whole.width = rect.width;
        whole.height = rect.height;
        record->changes.push_back(whole);
      }
      record->fewChanges = capture_->IsFewChanges();
      record->empty = record->changes.empty();
    }
  }
  const auto time = Now();
  LogTrace("ScheduleCaptureFinished at %d", Milliseconds(time.time_since_epoch()));
  // The update goes out from this thread when no control step is in the
  // way; the wait then counts from the end of the grab as before.
  RunControlHere([time](VNCServerImpl& s) { s.OnCaptureFinished(time); }, true);
  if (wait > 0 && capture_) {
    LogTrace("Delaying poll-update of screen with %d ms", wait);
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Now() - time).count();
    const int left = static_cast<int>(std::clamp<long long>(wait - spent, 0, wait));
    if (left > 0) capture_->WaitForNextCapture(left);
  }
}

void VNCServerImpl::RecordEvent(int kind, std::chrono::steady_clock::time_point time) {
  for (auto& client : clients_) client.second->add_event({kind, time});
}

void VNCServerImpl::OnCaptureFinished(std::chrono::steady_clock::time_point time) {
  if (grabsInFlight_ > 0) --grabsInFlight_;
  if (initDeferred_) {
    if (grabsInFlight_ == 0) InitCapture();
    return;
  }
  const bool empty = !grabRecord_ || grabRecord_->empty;
  RecordEvent(empty ? PerformanceMeasurer::kEmptyDesktopCapture : PerformanceMeasurer::kDesktopCapture, time);
  if (GetState() == kAccepted) {
    SetState(kSharing);
    if (m_ProxyConnection) {
      // Before the hub's bytes go on: a request among them replaces it.
      AwaitFirstRequest();
      m_ProxyConnection->AttachToReflector();
      // What the hub sent right after its answer is the start of its RFB.
      std::shared_ptr<CByteStorage> held = TakeHeldBytes();
      std::shared_ptr<IReflectorSlot> slot = m_ProxyConnection->GetSlot();
      if (held && slot) slot->OnData(held->Data(), held->Length());
    }
    // A hub lost before the share's first picture leaves the start to the
    // reconnect, and the web UI still waits for it.
    if (!IsReconnecting() || !startReported_) {
      startReported_ = true;
      MakeReport([](ISessionEvents& e) { e.SharingStarted(); });
    }
    SetReconnecting(false);
  }
  captureReady_ = true;
  if (updateRequested_) TrySendUpdate();
}

void VNCServerImpl::TrySendUpdate() {
  const int state = GetState();
  if ((state != kAccepted && state != kSharing) || IsReconnecting() || !capture_ || !grabRecord_) return;
  SetCapturePaused(paused_);
  // Grabbed from the screen after the pause, or before it but not yet
  // sent: none of it may leave now. The next grab, the paused picture, goes
  // out whole.
  const bool dropped = paused_ && !grabRecord_->paused;
  if (dropped) grabRecord_->Clear();
  if (sharedAreaChanged_ || captureReinitialise_) {
    ScheduleCapture();
    return;
  }
  const IDesktopCapture::update_area_status status = capture_->UpdateSharedArrea();
  if (status != IDesktopCapture::uas_ok) {
    HandleUpdateAreaFailed(status);
    return;
  }
  const CaptureRect r = capture_->GetSharedRect();
  if (r.width != sharedRight_ - sharedLeft_ || r.height != sharedBottom_ - sharedTop_) {
    ScheduleCapture();
    return;
  }
  RemoteInputSession input = InputSession();
  remoteInput_->CheckLocalMovement(input);
  const int elapsed = sentUpdates_->Add(grabRecord_->empty ? 0 : 1);
  const update_cycle::PollStep step =
      update_cycle::NextPollInterval(pollInterval_.load(), elapsed, grabRecord_->empty || grabRecord_->fewChanges);
  // Paused, the cycle runs at the battery maximum: one change of interval.
  SetPollInterval(paused_ ? update_cycle::kBatteryMaximum : step.nextInterval);
  std::swap(grabRecord_, sendRecord_);
  if (!suspended_ && !sendRecord_->empty) ExchangeFrameBuffers();
  captureReady_ = false;
  updateRequested_ = false;
  grabRecord_->suspended = suspended_;
  grabRecord_->paused = capturePaused_;
  PostGrab(step.remaining, dropped);
  CaptureCursor(*sendRecord_);
  DeliverUpdates(*sendRecord_);
}

void VNCServerImpl::SetPollInterval(int microseconds) {
  const auto now = Now();
  std::lock_guard<std::mutex> lock(powerLock_);
  // The power source changes seldom; reading it is a walk through sysfs.
  if (!powerRead_ || now < powerReadAt_ || now - powerReadAt_ >= kPowerReadPeriod) {
    const plat::PowerStatus power = options_.power ? options_.power() : plat::ReadPowerStatus();
    onPower_ = power.readable && power.acOnline;
    powerRead_ = true;
    powerReadAt_ = now;
  }
  const int value = update_cycle::ClampPollInterval(microseconds, onPower_);
  pollInterval_ = value;
  LogDebug("Setting poll-interval to %d ms", value / 1000);
  // A clock that went back counts nothing.
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - powerCheckpoint_).count();
  powerCheckpoint_ = now;
  (onPower_ ? msOnPower_ : msOnBattery_) += std::max<std::int64_t>(elapsed, 0);
}

std::pair<std::int64_t, std::int64_t> VNCServerImpl::GetPowerMilliseconds() const {
  std::lock_guard<std::mutex> lock(powerLock_);
  return {msOnPower_, msOnBattery_};
}

void VNCServerImpl::PostBlockSize(int size) {
  PostCapture([size](VNCServerImpl& s) { s.SetBlockSize(size); });
}

void VNCServerImpl::SetBlockSize(int size) {
  const int clamped = update_cycle::ClampBlockSize(size);
  LogInfo("SetBlockSize %d", clamped);
  if (capture_) capture_->SetBlockSize(clamped);
}

bool VNCServerImpl::CaptureCursor(ScreenUpdates& record) {
  if (paused_ || !capture_) return false;
  record.cursorShape.reset();
  const bool shapeChanged = capture_->GetCursorShape();
  if (shapeChanged) {
    const std::uint8_t* bytes = nullptr;
    int length = 0;
    auto shape = std::make_shared<CursorShapeRecord>();
    if (capture_->GetCursorData(&bytes, &length, &shape->width, &shape->height, &shape->hotX, &shape->hotY) &&
        bytes != nullptr && length > 0) {
      shape->shape.assign(bytes, bytes + length);
      record.cursorShape = std::move(shape);
    }
  }
  record.cursorMoved = capture_->CursorPositionChanded(&record.cursorX, &record.cursorY);
  record.empty = record.empty && !(record.cursorMoved || shapeChanged);
  if (!record.cursorMoved && !shapeChanged) return false;
  RecordEvent(PerformanceMeasurer::kMouseCapture, Now());
  return true;
}

void VNCServerImpl::DeliverUpdates(ScreenUpdates& record) {
  if (!frameBuffer_) return;
  if (record.suspended) {
    frameBuffer_->SetCursorPos(record.cursorX, record.cursorY);
    SendToViewers();
    return;
  }
  if (record.empty) {
    PostSendDone();
    return;
  }
  for (auto& client : clients_) {
    if (!client.second->SendIdleTime()) LogTrace("Send delay failed for client %d", client.first);
  }
  LogTrace("Rects %d", static_cast<int>(record.changes.size()));
  const int encoding = process_settings::DefaultRfbEncoding().load();
  for (ChangedRect& change : record.changes) {
    change.encoding = encoding;
    FB_RECT rect;
    rect.x = change.x;
    rect.y = change.y;
    rect.w = change.width;
    rect.h = change.height;
    rect.enc = encoding;
    frameBuffer_->RectChanged(&rect);
  }
  record.changes.clear();
  if (record.cursorShape) {
    LogTrace("New cursor shape");
    const CursorShapeRecord& shape = *record.cursorShape;
    frameBuffer_->SetCursorShape(shape.shape.data(), static_cast<int>(shape.shape.size()), shape.width, shape.height,
                                 shape.hotX, shape.hotY);
  }
  if (record.cursorMoved) {
    LogTrace("SetCursorPosition x (%d), y (%d)", record.cursorX, record.cursorY);
    frameBuffer_->SetCursorPos(record.cursorX, record.cursorY);
  }
  const int sleep = maySleep_ ? limiter_->SleepBeforeSend() : 0;
  if (sleep > 0) {
    if (options_.sleep) {
      options_.sleep(sleep);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    }
  }
  SendToViewers();
  record.Clear();
}

void VNCServerImpl::SendToViewers() {
  frameBuffer_->UpdateComplete();
  // "Sent" comes only for an update the reflector wrote. One it had nothing
  // to write for (a cursor change for a viewer without the cursor
  // encodings, changes outside the box asked for, no viewer ready yet)
  // brings none, and the cycle must not wait for it.
  if (!AnyUpdateInFlight()) {
    LogTrace("No update went out; the cycle goes on");
    PostSendDone();
  }
}

bool VNCServerImpl::IdleCycleStalled() {
  return !updateRequested_ && GetState() == kSharing && !AnyUpdateInFlight();
}

void VNCServerImpl::WakeIdleCycle() {
  if (IdleCycleStalled()) OnSendDone();
}

void VNCServerImpl::PostSendDone() {
  PostControl([](VNCServerImpl& s) { s.OnSendDone(); });
}

void VNCServerImpl::OnSendDone() {
  updateRequested_ = true;
  if (captureReady_) {
    TrySendUpdate();
  } else if (!pendingUpdateTimer_) {
    SchedulePendingUpdateCheck();
  }
}

void VNCServerImpl::SchedulePendingUpdateCheck() {
  PostControl([](VNCServerImpl& s) { s.CheckPendingUpdate(); });
}

void VNCServerImpl::OnPendingUpdateTimer() {
  // The limiter's pause belongs on a worker, never on the timer's thread.
  if (limiter_->SleepBeforeSend() > 0) {
    SchedulePendingUpdateCheck();
    return;
  }
  RunControlHere(
      [](VNCServerImpl& s) {
        struct Restore {
          bool& flag;
          ~Restore() { flag = true; }
        } restore{s.maySleep_};
        s.maySleep_ = false;
        s.CheckPendingUpdate();
      },
      false);
}

void VNCServerImpl::CheckPendingUpdate() {
  // Dropped as a pending check, kept to be armed again in place: a poll
  // then allocates nothing.
  if (pendingUpdateTimer_) {
    pendingUpdateTimer_->Cancel();
    spareTimer_ = std::move(pendingUpdateTimer_);
  }
  if (!updateRequested_ || captureReady_ || GetState() != kSharing || !sendRecord_) return;
  sendRecord_->Clear();
  if (CaptureCursor(*sendRecord_)) {
    updateRequested_ = false;
    DeliverUpdates(*sendRecord_);
    return;
  }
  if (!pendingUpdateHandler_) return;
  pendingUpdateTimer_ = std::move(spareTimer_);
  Rearm(pendingUpdateTimer_, update_cycle::kPendingUpdateCheckMs, pendingUpdateHandler_);
}

void VNCServerImpl::Rearm(std::shared_ptr<Timer>& timer, long milliseconds,
                          const std::shared_ptr<TimeoutHandler>& handler) {
  TimerFactory* factory = timers_ ? timers_() : nullptr;
  if (!factory || !handler) {
    timer.reset();
    return;
  }
  ACE_Time_Value delay;
  delay.msec(milliseconds);
  factory->Rearm(timer, delay, handler);
}

std::shared_ptr<TimeoutHandler> VNCServerImpl::MakeHandler(std::function<void(VNCServerImpl&)> body) {
  // The timer holds the handler weakly and the handler the session weakly:
  // neither keeps the other alive.
  std::weak_ptr<VNCServerImpl> weak = weak_from_this();
  return std::make_shared<TimeoutHandler>([weak, body = std::move(body)] {
    if (std::shared_ptr<VNCServerImpl> self = weak.lock()) body(*self);
  });
}

void VNCServerImpl::StopUpdateTimers() {
  pendingUpdateTimer_.reset();
  spareTimer_.reset();
  updateTimer_.reset();
  updateTimeoutHandler_.reset();
  keepAliveHandler_.reset();
  firstRequestHandler_.reset();
}

void VNCServerImpl::HandleUpdateAreaFailed(IDesktopCapture::update_area_status status) {
  std::shared_ptr<IRemoteLogger> sink = GetLogSink();
  switch (status) {
    case IDesktopCapture::uas_app_minimized:
      LogToSink(sink, IRemoteLogger::WARN, "HandleUpdateAreaFailed uas_app_minimized  move to Paused State");
      MakeReport([](ISessionEvents& e) {
        if (std::shared_ptr<IGUI> gui = e.GetGui()) gui->OnSharedWindowMinimized();
      });
      paused_ = true;
      break;
    case IDesktopCapture::uas_app_closed:
    case IDesktopCapture::uas_failed:
      LogToSink(sink, status == IDesktopCapture::uas_failed ? IRemoteLogger::ERROR : IRemoteLogger::WARN,
                status == IDesktopCapture::uas_failed
                    ? "HandleUpdateAreaFailed uas_failed  move to Paused State and share primary monitor"
                    : "HandleUpdateAreaFailed uas_app_closed  move to Paused State and share primary monitor");
      MakeReport([](ISessionEvents& e) {
        if (std::shared_ptr<IGUI> gui = e.GetGui()) gui->OnSharedWindowClosed();
      });
      paused_ = true;
      break;
    case IDesktopCapture::uas_dc_changed:
      LogToSink(sink, IRemoteLogger::ERROR, "HandleUpdateAreaFailed uas_dc_changed Initialize Reflector");
      ScheduleCapture();
      break;
    default:
      break;
  }
}

void VNCServerImpl::CloseCapture() {
  if (capture_) capture_->Release();
}

// --- Connection events ---------------------------------------------------------

// Empty, not a throw, for the listener's accepts during the destructor.
std::shared_ptr<IProxyManager> VNCServerImpl::GetProxyManager() { return weak_from_this().lock(); }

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
    if (s.RetryFailedReconnect(connection)) return;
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
    // In this task: the viewer's first bytes are queued right behind it and
    // need its slot.
    s.OnClientConnectionOpened(connection);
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

void VNCServerImpl::ParticipantRemoved(const std::shared_ptr<IParticipant>& participant) {
  std::shared_ptr<ProxyConnection> connection = std::dynamic_pointer_cast<ProxyConnection>(participant);
  if (!connection) return;
  // Called under the reflector's lock: the slot is closed from a task.
  PostControl([connection](VNCServerImpl& s) { s.DropParticipant(connection); });
}

void VNCServerImpl::DropParticipant(const std::shared_ptr<ProxyConnection>& connection) {
  if (connection->GetId() == ProxyConnection::kHubId) {
    if (connection != m_ProxyConnection) {
      connection->Close(true);
      return;
    }
    LogToSink(GetLogSink(), IRemoteLogger::WARN, "The hub connection's RFB stream was refused; closing it");
  } else {
    LogWarning("Client connection id = %d: its RFB stream was refused; closing it", connection->GetId());
  }
  connection->Close(true);
  ProxyManager::OnConnectionClosed(connection);
  // Whatever that connection was writing will report nothing.
  WakeIdleCycle();
}

void VNCServerImpl::OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                                     const std::shared_ptr<ProxyConnection>& connection) {
  // A viewer's request while sharing is handled on the receiving thread
  // when no control step is in the way: it wakes no worker.
  std::function<void(VNCServerImpl&)> body = [data, connection](VNCServerImpl& s) {
    s.HandleConnectionData(data, connection);
  };
  if (GetState() == kSharing) {
    RunControlHere(std::move(body), false);
  } else {
    PostControl(std::move(body));
  }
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
      // Sharing may never start (a share that failed), so a hub that runs on
      // is closed as the reflector closes a slot that floods it.
      if (!HoldBytes(data)) {
        LogToSink(GetLogSink(), IRemoteLogger::WARN,
                  "The hub sent more than " + std::to_string(kMaxHeldBytes) +
                      " bytes before sharing started; closing it");
        connection->Close(true);
        ProxyManager::OnConnectionClosed(connection);
      }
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
  RunControlHere(
      [data, connection](VNCServerImpl&) {
        if (std::shared_ptr<IReflectorSlot> slot = connection->GetSlot()) {
          slot->OnData(data->Data(), data->Length());
        } else {
          LogWarning("Client connection id = %d: %u bytes without a slot dropped", connection->GetId(),
                     static_cast<unsigned>(data->Length()));
        }
      },
      false);
}

void VNCServerImpl::OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) {
  PostControl([connection](VNCServerImpl& s) {
    connection->Close(true);
    s.ProxyManager::OnConnectionClosed(connection);
    // An update it was still writing will report nothing.
    s.WakeIdleCycle();
  });
}

void VNCServerImpl::OnUpdateSent(std::function<void()> completion) {
  PostControl([completion](VNCServerImpl& s) {
    // In every state: a local viewer stays connected across stops and
    // reconnects, and its slot waits for this completion before it sends the
    // viewer anything more. A completion of a slot already closed does nothing.
    if (s.reflector_ && completion) completion();
    const int state = s.GetState();
    if (state != kAccepted && state != kSharing) return;
    s.updateRequestStatus_.status = 2;
    LogDebug("[SCREEN SHARE] on_update_sent update_id =  %d", s.updateRequestStatus_.updateId);
  });
}

// The reflector reports the hub's requests and updates from inside its
// entries; the bookkeeping runs as control tasks in the same order.
void VNCServerImpl::OnUpdateComplete(int bytes) {
  const std::uint32_t count = bytes > 0 ? static_cast<std::uint32_t>(bytes) : 0u;
  PostControl([count](VNCServerImpl& s) { s.HandleUpdateComplete(count); });
}

void VNCServerImpl::OnUpdateRequest() {
  PostControl([](VNCServerImpl& s) { s.HandleUpdateRequest(); });
}

void VNCServerImpl::HandleUpdateRequest() {
  updateRequestStatus_.updateId = update_cycle::NextUpdateId(updateRequestStatus_.updateId);
  updateRequestStatus_.status = 0;
  LogDebug("[SCREEN SHARE] on_update_requested update_id =  %d", updateRequestStatus_.updateId);
  LogDebug("OnUpdateRequest reset Update Request Timer, start Keep Alive Timer with  %d timeout",
           update_cycle::kKeepAliveSeconds);
  const update_request_status copy = updateRequestStatus_;
  keepAliveHandler_ =
      MakeHandler([copy](VNCServerImpl& s) { s.UpdateRequestKeepAlive(copy.status, copy.updateId); });
  Rearm(updateTimer_, update_cycle::kKeepAliveSeconds * 1000L, keepAliveHandler_);
}

void VNCServerImpl::HandleUpdateComplete(std::uint32_t bytes) {
  const int state = GetState();
  if (state != kAccepted && state != kSharing) {
    LogDebug("Skip OnUpdateComplete state is %d ", state);
    return;
  }
  updateRequestStatus_.status = 1;
  LogDebug("[SCREEN SHARE] on_sending_update update_id =  %d", updateRequestStatus_.updateId);
  const int seconds = update_cycle::UpdateRequestTimeoutSeconds(bytes, static_cast<std::uint32_t>(sendBufferSize_));
  LogDebug("UpdateComplete bytes_to_send: (%u) start Update Request Timer with (%d) seconds timeout", bytes, seconds);
  const update_request_status copy = updateRequestStatus_;
  updateTimeoutHandler_ =
      MakeHandler([copy](VNCServerImpl& s) { s.UpdateRequestTimedOut(copy.status, copy.updateId); });
  updateTimeoutSeconds_ = seconds;
  updateTimeoutSentMark_ = HubBytesSent();
  Rearm(updateTimer_, seconds * 1000L, updateTimeoutHandler_);
}

void VNCServerImpl::UpdateRequestKeepAlive(int status, int updateId) {
  LogTrace("UpdateRequestKeepAlive called. Schedule SendKeepAlive");
  PostControl([status, updateId](VNCServerImpl& s) { s.SendKeepAlive(status, updateId); });
}

void VNCServerImpl::UpdateRequestTimedOut(int status, int updateId) {
  LogDebug("Update Request timed out. Schedule check for reconnect");
  PostControl([status, updateId](VNCServerImpl& s) { s.CheckReconnect(status, updateId); });
}

// The update timers start with the hub's requests: a hub that took the
// handshake and then falls silent (stopped, or held behind a middlebox)
// would leave the share looking live for good. It gets as long as it has to
// ask again after an update; its request replaces this watch.
void VNCServerImpl::AwaitFirstRequest() {
  std::weak_ptr<ProxyConnection> hub = m_ProxyConnection;
  const int updateId = updateRequestStatus_.updateId;
  firstRequestHandler_ = MakeHandler([hub, updateId](VNCServerImpl& s) {
    s.PostControl([hub, updateId](VNCServerImpl& session) { session.CheckFirstRequest(hub, updateId); });
  });
  Rearm(updateTimer_, update_cycle::kMaxUpdateTimeoutSeconds * 1000L, firstRequestHandler_);
}

void VNCServerImpl::CheckFirstRequest(const std::weak_ptr<ProxyConnection>& hub, int updateId) {
  // Late: the hub asked meanwhile, or its connection is already being remade.
  if (!m_ProxyConnection || hub.lock() != m_ProxyConnection || updateRequestStatus_.updateId != updateId) return;
  if (GetState() != kSharing || IsReconnecting()) return;
  LogWarning("The hub asked for no picture within %d seconds of the share's start. Reconnect",
             update_cycle::kMaxUpdateTimeoutSeconds);
  DoReconnect();
}

void VNCServerImpl::SendKeepAlive(int status, int updateId) {
  LogTrace("SendKeepAlive");
  if (!updateRequested_ || captureReady_ || GetState() != kSharing) return;
  LogDebug(
      "[SCREEN SHARE] no_updates callback current update request is (%d) status is (%s) old update request is (%d) "
      "status is (%s)",
      updateRequestStatus_.updateId, UpdateStatusName(updateRequestStatus_.status), updateId,
      UpdateStatusName(status));
  if (updateRequestStatus_.status != 0 || updateRequestStatus_.updateId != updateId) return;
  LogDebug("SendKeepAlive. No new updates for %d sec. Force update.", update_cycle::kKeepAliveSeconds);
  updateRequested_ = false;
  if (frameBuffer_ && sendRecord_) {
    // A viewer without the cursor encodings would get nothing from a cursor
    // position: one pixel of the picture answers it whatever it decodes.
    FB_RECT pixel;
    pixel.w = 1;
    pixel.h = 1;
    pixel.enc = process_settings::DefaultRfbEncoding().load();
    frameBuffer_->RectChanged(&pixel);
    frameBuffer_->SetCursorPos(sendRecord_->cursorX, sendRecord_->cursorY);
    SendToViewers();
  }
}

void VNCServerImpl::CheckReconnect(int status, int updateId) {
  LogTrace("CheckReconnect");
  LogDebug(
      "[SCREEN SHARE] update_request_timed_out callback current update request is (%d) status is (%s) old update "
      "request is (%d) status is (%s)",
      updateRequestStatus_.updateId, UpdateStatusName(updateRequestStatus_.status), updateId,
      UpdateStatusName(status));
  if (updateRequestStatus_.status != 0 && updateRequestStatus_.updateId == updateId) {
    // Bytes still left for the hub meanwhile: the path is slow, not lost
    // (an update takes a minute over a lossy link). Its first silence as
    // long as the time-out decides.
    const std::uint64_t sent = HubBytesSent();
    if (sent != updateTimeoutSentMark_ && updateTimeoutHandler_) {
      updateTimeoutSentMark_ = sent;
      LogDebug("Update request timed out while the update is still being sent. Waiting %d seconds more",
               updateTimeoutSeconds_);
      Rearm(updateTimer_, updateTimeoutSeconds_ * 1000L, updateTimeoutHandler_);
      return;
    }
    LogWarning("Update request timed out. Reconnect");
    DoReconnect();
  }
}

// --- Reflector reports ---------------------------------------------------------

void VNCServerImpl::UpdateRequested(int incremental, int slotId, OpaqueSender sender) {
  // Reported from inside the step that fed the reflector a viewer's bytes
  // (often on the I/O thread): the bookkeeping follows that step where it
  // runs instead of waking a worker for each request. Waking a stalled
  // cycle may send, and a send may sleep for the limiter, which belongs on
  // a worker.
  std::function<void(VNCServerImpl&)> here = [incremental, slotId, sender](VNCServerImpl& s) {
    s.RfbEx::CallbackHandler::UpdateRequested(incremental, slotId, sender);
    if (s.IdleCycleStalled()) s.PostControl([](VNCServerImpl& t) { t.WakeIdleCycle(); });
  };
  if (AfterThisStep(here)) return;
  PostControl([incremental, slotId, sender](VNCServerImpl& s) {
    s.RfbEx::CallbackHandler::UpdateRequested(incremental, slotId, sender);
    // A viewer waits: a cycle that stopped for want of a "sent" starts again.
    s.WakeIdleCycle();
  });
}

void VNCServerImpl::ExtensionMessage(int type, int length, const void* bytes) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return;
  std::string copy(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  PostControl([type, copy](VNCServerImpl& s) {
    s.RfbEx::CallbackHandler::ExtensionMessage(type, static_cast<int>(copy.size()), copy.data());
  });
}

// The reflector's "update sent": the frame buffer is ready for the next one.
void VNCServerImpl::UpdateSent(int) {
  LogTrace("SendDone");
  PostSendDone();
}

void VNCServerImpl::RemoveClient(int slotId) {
  PostControl([slotId](VNCServerImpl& s) {
    LogTrace("Remove client id %d", slotId);
    s.clients_.erase(slotId);
    s.ForgetClient(slotId);
  });
}

void VNCServerImpl::UpdateRequestReceived(int incremental, int clientId) {
  LogDebug("UpdateRequestReceived RequestType %d, client_id %d", incremental, clientId);
  std::shared_ptr<PerformanceMeasurer>& measurer = clients_[clientId];
  if (!measurer) {
    std::weak_ptr<VNCServerImpl> weak = weak_from_this();
    measurer = std::make_shared<PerformanceMeasurer>(clientId, [weak](int client, int idle) {
      if (std::shared_ptr<VNCServerImpl> self = weak.lock()) self->SendIdle(client, idle);
    });
  }
  measurer->add_event({PerformanceMeasurer::kUpdateRequest, Now()});
}

// Remote input runs in order with the session's other control steps, which
// own the flags it reads and the blocked flag it writes.
void VNCServerImpl::PtrEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) {
  PostControl([buttonMask, x, y](VNCServerImpl& s) {
    RemoteInputSession session = s.InputSession();
    s.remoteInput_->PtrEvent(session, buttonMask, x, y);
  });
}

void VNCServerImpl::KeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key) {
  PostControl([down, padding, key](VNCServerImpl& s) {
    RemoteInputSession session = s.InputSession();
    s.remoteInput_->KeyEvent(session, down, padding, key);
  });
}

void VNCServerImpl::InputSourceClosed() {
  PostControl([](VNCServerImpl& s) { s.remoteInput_->ReleaseHeld(); });
}

// Control sequencer only: what remote input reads and writes of the session.
RemoteInputSession VNCServerImpl::InputSession() {
  return RemoteInputSession{remoteControl_.load(), paused_.load(), &remoteControlBlocked_, capture_.get(),
                            [this] { SchedulePendingUpdateCheck(); }};
}

void VNCServerImpl::OnRate(int rate) {
  DumpClientStatistics();
  PostBlockSize(update_cycle::BlockSizeForRate(rate));
}

bool VNCServerImpl::IsControlIdle() const { return controlSequencer_->Idle(); }

void VNCServerImpl::AfterQueuedWork(std::function<void()> done) {
  PostControl([done](VNCServerImpl&) { done(); });
}

// --- Statistics ------------------------------------------------------------------

void VNCServerImpl::DumpClientStatistics() {
  std::shared_ptr<IRemoteLogger> sink = GetLogSink();
  for (auto& client : clients_) {
    PerformanceMeasurer& m = *client.second;
    const PerformanceMeasurer::IdleStatistics& idle = m.Idle();
    if (idle.count == 0) continue;
    const int average = static_cast<int>(static_cast<double>(idle.total) / idle.count);
    std::ostringstream first;
    first << "statistics for client " << client.first << "Send updates idle time: "
          << " min: " << idle.min << " msec; "
          << " max: " << idle.max << " msec; "
          << " average: " << average << " msec; ";
    LogToSink(sink, IRemoteLogger::INFO, first.str());
    const double period = kStatisticsPeriodSeconds;
    std::ostringstream second;
    second.precision(2);
    const int requests = m.Count(PerformanceMeasurer::kUpdateRequest);
    const int captures = m.Count(PerformanceMeasurer::kDesktopCapture);
    const int empty = m.Count(PerformanceMeasurer::kEmptyDesktopCapture);
    const int mouse = m.Count(PerformanceMeasurer::kMouseCapture);
    second << " statistics period: " << kStatisticsPeriodSeconds << " secs "
           << " update requests: " << requests << " ( " << requests / period << " per sec );"
           << " desktop captures : " << captures << " (" << captures / period << " per sec );"
           << " empty desktop captures : " << empty << " ( " << empty / period << " per sec );"
           << " mouse captures: " << mouse << " ( " << mouse / period << " per sec);";
    LogToSink(sink, IRemoteLogger::INFO, second.str());
    m.Reset();
  }
}

void VNCServerImpl::LogEndOfSessionStatistics() {
  if (!m_ProxyConnection) return;
  std::shared_ptr<IReflectorSlot> slot = m_ProxyConnection->GetSlot();
  auto* reflectorSlot = dynamic_cast<ReflectorSlot*>(slot.get());
  if (!reflectorSlot) {
    LogTrace("dynamic_cast<ReflectorSlot *>: %s", slot ? "not a reflector slot" : "no slot");
    return;
  }
  const std::string session = GetApplicationId();
  const int id = reflectorSlot->ReflectorId();
  reflectorSlot->NetworkStats().Log("End of Session Network", id, session);
  reflectorSlot->ApplicationStats().Log("End of Session Application", id, session);
}

void VNCServerImpl::LogStatisticsSummary() {
  const std::pair<std::int64_t, std::int64_t> power = GetPowerMilliseconds();
  LogInfo("Power summary: %d seconds on power and %d seconds on battery", static_cast<int>(power.first / 1000),
          static_cast<int>(power.second / 1000));
  std::vector<std::shared_ptr<NamedCounter>> counters;
  ScreenSharingStats::Instance().AppendCounters(counters);
  for (const auto& counter : counters) {
    LogInfo("Statistics item '%s' = '%s'", counter->GetName().c_str(), counter->ValueAsText());
  }
}

// --- End of the session ----------------------------------------------------------

void VNCServerImpl::CleanUpSession() {
  LogEndOfSessionStatistics();
  ProxyManager::CleanUp();
  DoSetSuspended(true);
  controlSequencer_->PostLast(std::make_shared<Task>([] {}));
  captureSequencer_->PostLast(std::make_shared<Task>([] {}));
  SetState(kIdle);
  pendingUpdateHandler_.reset();
  updateTimeoutHandler_.reset();
  keepAliveHandler_.reset();
  firstRequestHandler_.reset();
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
    // The closes the viewers posted, or would post, may never run now.
    CloseAllConnections();
    pendingReports_ = nullptr;
  }
  LogStatisticsSummary();
  // A grab waiting out its poll interval ends now.
  if (capture_) capture_->WakeCapture();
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
