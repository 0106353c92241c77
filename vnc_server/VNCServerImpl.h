#pragma once
// The sharer's screen-sharing session: one object, made by the controller
// at start-up and kept until the program ends. It owns the capture, the
// reflector and (through its ProxyManager base) the hub connection, and
// reports every change of state to its event sink.
//
// Threads: the session has no thread of its own. It owns two sequencers on
// a thread pool: the capture sequencer runs only screen grabs and the
// capture's release; the control sequencer runs everything else, one task
// at a time, so the session's state, flags, timers and the manager's state
// need no lock. While the control sequencer is idle, the thread that
// finished a grab, and the timer's thread for the cursor poll, run the next
// control step themselves, still one at a time and in order. The public operations post tasks and return at once
// (SetHubConnectionInfo answers IN_PROGRESS on the caller's thread when a
// session is live). Reports are made after the task's work, outside every
// lock. Every task and timer holds the session, so it outlives its queued
// work; after Statistics().Shutdown() both sequencers refuse new tasks.
//
// States (the manager's): 0 idle, 1 connecting, 2 accepted, 3 sharing,
// 4 reconnecting, 5 stopped (until the next start).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Power.h"
#include "reflector/PixelBuffer.h"
#include "rfb_ex/CallbackHandler.h"
#include "vnc_server/FrameBufferPool.h"
#include "vnc_server/IDesktopCapture.h"
#include "vnc_server/IInputHandler.h"
#include "vnc_server/IParticipantManager.h"
#include "vnc_server/IRateMeasureCallback.h"
#include "vnc_server/ProxyManager.h"
#include "vnc_server/RemoteInput.h"
#include "vnc_server/VNCServer.h"

class IFrameBuffer;
class IReflector;
class ISessionEvents;
class PerformanceMeasurer;
class RateMeasurer;
class RfbLimiter;
class TaskSequencer;
class ThreadPool;
class Timer;
class TimeoutHandler;
struct ScreenUpdates;

struct VNCServerOptions {
  // Makes the capture; an exception propagates out of Create. Empty: the
  // session runs without a capture.
  std::function<std::shared_ptr<IDesktopCapture>()> createCapture;
  // Makes the reflector in Run; empty: the project's reflector.
  std::function<std::shared_ptr<IReflector>(const std::shared_ptr<IParticipantManager>&)> createReflector;
  // Null: the process-wide pool.
  ThreadPool* pool = nullptr;
  // Empty members: the process-wide connection framework's.
  HubNetwork network;
  ProxyManager::ListenerMaker makeListener;
  // The shared-area kind of a new session; empty: monitor 0.
  std::function<int()> primaryMonitor;
  // Monotonic time of the cycle's events, power accounting and rates;
  // empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The power source; empty: plat::ReadPowerStatus.
  std::function<plat::PowerStatus()> power;
  // Null: the process-wide limiter.
  RfbLimiter* limiter = nullptr;
  // The limiter's pause before an update (milliseconds); empty: a sleep.
  std::function<void(int)> sleep;
  // Opens the injection of remote input; empty: XTest on $DISPLAY.
  std::function<std::unique_ptr<plat::input::IInput>()> openInput;
};

class VNCServerImpl : public VNCServer,
                      public VNCServer::Statistics,
                      public IParticipantManager,
                      public ProxyManager,
                      public RfbEx::CallbackHandler,
                      public IInputHandler,
                      public IRateMeasureCallback,
                      public std::enable_shared_from_this<VNCServerImpl> {
 public:
  static std::shared_ptr<VNCServerImpl> Create(VNCServerOptions options);
  ~VNCServerImpl() override;

  // VNCServer
  void SetEventSink(const std::shared_ptr<ProxyController>& sink) override;
  void Run() override;
  void SetHubConnectionInfo(const HubParameters& parameters) override;
  void SetSuspended(bool suspended) override;
  void Stop() override;
  void SetRemoteControl(bool enable, const std::string& viewer) override;
  void Pause(bool requestedByUi) override;
  void Resume(bool requestedByUi) override;
  void ScheduleCapture() override;
  // The local viewer listener; only on a loopback hostip.
  void SetProxyServer(const VncServerSettings& settings) override;
  void OnDisplayChange(int bitsPerPixel, int width, int height) override;
  void SetSharedArea(IGUI::SharedArea area, IGUI::WindowHandle window) override;
  std::string GetShareId() override;
  std::string GetRemoteController() override;
  bool IsSuspended() const override { return suspended_.load(); }
  bool IsPaused() const override { return paused_.load(); }
  void SetHubConnectionData(const HubConnectionData& data) override;
  VNCServer::Statistics& GetStatistics() override { return *this; }

  // The same sink as an interface (tests give a recorder).
  void SetEvents(const std::shared_ptr<ISessionEvents>& events);

  // Statistics: cleans up a live session, closes both sequencers, the
  // listener and every viewer connection (local or hub) with its reflector
  // slot, logs "VNC Server Shut Down". Once; any thread.
  void Shutdown() override;

  // IParticipantManager
  // The reflector stopped reading the peer (a protocol error, a refused
  // slot): its connection is closed as if the peer had gone.
  void ParticipantRemoved(const std::shared_ptr<IParticipant>& participant) override;
  std::string GetSessionName() override { return std::string(); }

  // ProxyManager hooks
  std::shared_ptr<IProxyManager> GetProxyManager() override;
  void StartSession() override;
  void OnHubHandshakeFailed() override;
  void OnInvalidUser() override;
  void OnHubUnsupportedVersion() override;

  // IProxyManager: every event becomes a control task.
  void HandleTimeout(const ACE_Time_Value& now) override;
  void OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) override;
  void OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                        const std::shared_ptr<ProxyConnection>& connection) override;
  void OnSlotData(const std::shared_ptr<CByteStorage>& data,
                  const std::shared_ptr<ProxyConnection>& connection) override;
  void OnHubConnectFailed(const std::shared_ptr<ProxyConnection>& connection) override;
  void OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) override;
  void OnUpdateSent(std::function<void()> completion) override;
  void OnUpdateComplete(int bytes) override;
  void OnUpdateRequest() override;

  // ICallbackHandler (the reflector's reports); handled as control tasks.
  void UpdateRequested(int incremental, int slotId, OpaqueSender sender) override;
  void ExtensionMessage(int type, int length, const void* bytes) override;
  void UpdateSent(int slotId) override;
  void RemoveClient(int slotId) override;
  void HostUpdateRequested(int) override {}
  void UpdateRequestReceived(int incremental, int clientId) override;
  void OnIdle(int) override {}

  // IInputHandler: remote input is applied by the remote-control part.
  void PtrEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) override;
  void KeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key) override;
  void InputSourceClosed() override;

  // IRateMeasureCallback: the sent-updates rate.
  void OnRate(int rate) override;

  bool IsRemoteControlEnabled() const { return remoteControl_.load(); }

  // The cycle's tuning; any thread. The poll interval is clamped to 40 ms
  // and to 400 ms on mains or 1.2 s on battery; the time since the last
  // change of interval counts towards the power source of now, which is
  // read at most every 30 seconds.
  void SetPollInterval(int microseconds);
  int GetPollInterval() const { return pollInterval_.load(); }
  // Clamped to 1..512; posted to the capture sequencer.
  void PostBlockSize(int size);
  // Milliseconds counted on mains and on battery.
  std::pair<std::int64_t, std::int64_t> GetPowerMilliseconds() const;
  // Runs done on the control sequencer after the work queued before it.
  void AfterQueuedWork(std::function<void()> done);
  // No control step queued or running.
  bool IsControlIdle() const;

  // Statistics (control sequencer, or Shutdown's caller).
  void DumpClientStatistics();
  void LogStatisticsSummary();
  void LogEndOfSessionStatistics();

 private:
  using Report = std::function<void(ISessionEvents&)>;

  explicit VNCServerImpl(VNCServerOptions options);
  void Construct();

  // Posts body to the control sequencer; it runs while the session lives.
  void PostControl(std::function<void(VNCServerImpl&)> body);
  void PostCapture(std::function<void(VNCServerImpl&)> body);
  // Runs body as a control step, then makes its reports outside the lock.
  // Without wait, a lock held elsewhere (Shutdown) posts the body instead.
  void RunControl(const std::function<void(VNCServerImpl&)>& body, bool wait = true);
  // Runs body as a control step on this thread when the control sequencer
  // is idle, else posts it (TaskSequencer::RunHereOrPost): one update's
  // cycle then stays on the thread that finished its grab.
  void RunControlHere(std::function<void(VNCServerImpl&)> body, bool drainHere);
  // Inside a control step of this session on this thread: body runs right
  // after that step, on the same thread and under the same lock (true, body
  // taken). Else false and body untouched.
  bool AfterThisStep(std::function<void(VNCServerImpl&)>& body);
  // Queued while a control step runs, else made at once.
  void MakeReport(Report report);
  std::shared_ptr<ISessionEvents> GetEventSink();

  void DoStart(const HubParameters& parameters);
  void DoSetSuspended(bool suspend);
  void DoSetSharedArea(IGUI::SharedArea area, IGUI::WindowHandle window);
  void DoSetRemoteControl(bool enable, const std::string& controller);
  void DoPause(bool fromUi);
  void DoResume(bool fromUi);
  void NewScreenResolution(int bitsPerPixel, int width, int height);
  void DoStop();
  void DoReconnect();
  void CleanUpSession();
  void OnClientConnectionOpened(const std::shared_ptr<ProxyConnection>& connection);
  void DropParticipant(const std::shared_ptr<ProxyConnection>& connection);
  void HandleConnectionData(const std::shared_ptr<CByteStorage>& data,
                            const std::shared_ptr<ProxyConnection>& connection);

  // The capture and update cycle. The grab (CaptureScreen) and the block
  // size run on the capture sequencer, everything else on the control
  // sequencer.
  void InitCapture();
  void ResetCaptureFlags();
  // Tells the capture, and keeps what it was told for the grab records.
  void SetCapturePaused(bool paused);
  void OnNewSharedArea();
  void ExchangeFrameBuffers();
  void PostGrab(int delay, bool first);
  void CaptureScreen(const std::shared_ptr<ScreenUpdates>& record, int delay, bool first);
  void OnCaptureFinished(std::chrono::steady_clock::time_point time);
  void TrySendUpdate();
  bool CaptureCursor(ScreenUpdates& record);
  void DeliverUpdates(ScreenUpdates& record);
  // Hands the marked changes to the viewers; the cycle goes on at once when
  // no update went out.
  void SendToViewers();
  // Sharing, and the cycle waits for a "sent" that no update in flight
  // will bring.
  bool IdleCycleStalled();
  // A viewer asked while the cycle waits for a "sent" no write will bring.
  void WakeIdleCycle();
  void PostSendDone();
  void OnSendDone();
  void SchedulePendingUpdateCheck();
  // The pending-update timer's expiry, on the timer's thread: the check runs
  // right there when no control step is queued or running, so a poll that
  // finds the pointer still wakes no other thread and arms the next poll
  // from the timer's own thread.
  void OnPendingUpdateTimer();
  RemoteInputSession InputSession();
  void CheckPendingUpdate();
  void SetBlockSize(int size);
  void HandleUpdateAreaFailed(IDesktopCapture::update_area_status status);
  void CloseCapture();
  void StopUpdateTimers();
  // The hub's update requests.
  void HandleUpdateRequest();
  void HandleUpdateComplete(std::uint32_t bytes);
  void UpdateRequestKeepAlive(int status, int updateId);
  void UpdateRequestTimedOut(int status, int updateId);
  void SendKeepAlive(int status, int updateId);
  void CheckReconnect(int status, int updateId);
  void AwaitFirstRequest();
  void CheckFirstRequest(const std::weak_ptr<ProxyConnection>& hub, int updateId);
  // Arms timer anew, moving it in place where it can (no wake-up of the I/O
  // thread for a deadline pushed later); empty without a timer factory.
  void Rearm(std::shared_ptr<Timer>& timer, long milliseconds, const std::shared_ptr<TimeoutHandler>& handler);
  std::shared_ptr<TimeoutHandler> MakeHandler(std::function<void(VNCServerImpl&)> body);
  void RecordEvent(int kind, std::chrono::steady_clock::time_point time);
  std::chrono::steady_clock::time_point Now() const override;
  bool CheckSharedRectangle();

  VNCServerOptions options_;

  mutable std::mutex sinkLock_;
  mutable std::mutex textLock_;
  std::string shareId_;           // textLock_
  std::string remoteController_;  // textLock_
  std::shared_ptr<ISessionEvents> events_;  // sinkLock_

  std::shared_ptr<IFrameBuffer> frameBuffer_;
  std::unique_ptr<TaskSequencer> captureSequencer_;
  std::unique_ptr<TaskSequencer> controlSequencer_;
  std::shared_ptr<IDesktopCapture> capture_;

  // Control steps: one at a time, also against Shutdown's clean-up.
  std::mutex controlMutex_;
  std::vector<Report>* pendingReports_ = nullptr;  // controlMutex_
  std::vector<std::function<void(VNCServerImpl&)>>* afterStep_ = nullptr;  // controlMutex_

  // Below: control steps only, unless atomic.
  bool captureReady_ = true;
  // The flag the capture was last given with SetPaused.
  bool capturePaused_ = false;
  bool updateRequested_ = true;
  // The web UI heard STARTED for the share of the last START.
  bool startReported_ = false;
  // False while a control step runs on the timer's thread, which must not
  // sleep for the send limiter.
  bool maySleep_ = true;
  std::atomic<bool> suspended_{false};
  std::atomic<bool> paused_{false};
  HubConnectionData hubData_;
  std::atomic<int> pollInterval_{330000};
  std::shared_ptr<RateMeasurer> sentUpdates_;
  RfbLimiter* limiter_;
  std::function<TimerFactory*()> timers_;

  // The pictures: the pool owns them; the capture writes into current and
  // compares with previous, and the session holds both while the capture
  // uses their bytes.
  FrameBufferPool pool_;
  PixelHandle captureCurrent_;
  PixelHandle capturePrevious_;
  std::shared_ptr<ScreenUpdates> grabRecord_;
  std::shared_ptr<ScreenUpdates> sendRecord_;
  // The area being sent, 32-bit sums of 16-bit values.
  int sharedLeft_ = 0;
  int sharedTop_ = 0;
  int sharedRight_ = 0;
  int sharedBottom_ = 0;
  bool sharedRectValid_ = true;
  int sendBufferSize_ = 4096;
  // Grabs posted and not yet finished; a re-initialisation waits for them.
  int grabsInFlight_ = 0;
  bool initDeferred_ = false;

  // Power accounting: SetPollInterval may run on any thread.
  mutable std::mutex powerLock_;
  std::chrono::steady_clock::time_point powerCheckpoint_;  // powerLock_
  std::int64_t msOnPower_ = 0;                             // powerLock_
  std::int64_t msOnBattery_ = 0;                           // powerLock_
  // The power source, read again once this long has passed.
  static constexpr std::chrono::seconds kPowerReadPeriod{30};
  bool powerRead_ = false;                               // powerLock_
  bool onPower_ = false;                                 // powerLock_
  std::chrono::steady_clock::time_point powerReadAt_;    // powerLock_

  std::shared_ptr<TimeoutHandler> pendingUpdateHandler_;
  std::shared_ptr<Timer> pendingUpdateTimer_;
  // The last pending-update timer, cancelled or fired, for the next poll.
  std::shared_ptr<Timer> spareTimer_;
  std::shared_ptr<Timer> updateTimer_;
  std::shared_ptr<TimeoutHandler> updateTimeoutHandler_;
  // The update-request time-out's length and what the hub connection had
  // sent when it was last armed.
  int updateTimeoutSeconds_ = 0;
  std::uint64_t updateTimeoutSentMark_ = 0;
  std::shared_ptr<TimeoutHandler> keepAliveHandler_;
  // Watches, in the update timer, for the hub's first request of a share.
  std::shared_ptr<TimeoutHandler> firstRequestHandler_;
  IGUI::SharedArea sharedAreaKind_ = IGUI::SharedArea(0);
  bool sharedAreaChanged_ = false;
  IGUI::WindowHandle sharedWindow_ = 0;
  std::atomic<bool> remoteControl_{false};
  bool remoteControlBlocked_ = false;
  // Remote control's injection and pointer priority.
  std::unique_ptr<RemoteInput> remoteInput_ = std::make_unique<RemoteInput>();
  struct update_request_status {
    int status = 0;
    int updateId = 0;
  } updateRequestStatus_;
  bool captureReinitialise_ = false;
  std::map<int, std::shared_ptr<PerformanceMeasurer>> clients_;
  std::atomic<bool> shutDown_{false};
};
