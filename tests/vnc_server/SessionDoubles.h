#pragma once
// Stand-ins for what the sharing session talks to: a recorder of its
// reports, a capture that records its calls, a reflector that records slots
// and bytes, a timer factory whose timers fire when the test says so, and a
// hub on loopback that answers with scripted bytes.

#include <ace/Time_Value.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Input.h"
#include "platform/Thread.h"
#include "support/NullReflector.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/ITimeoutHandler.h"
#include "net/ITimerImplementation.h"
#include "net/TimerFactory.h"
#include "reflector/IFrameBuffer.h"
#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"
#include "support/HangLimit.h"
#include "support/HubStandIn.h"
#include "vnc_server/IDesktopCapture.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/ISessionEvents.h"

namespace sessiontest {

// Names in arrival order, with waits for them.
class Recorder {
 public:
  // Notifies under the lock: a waiter that got its name may destroy the
  // recorder as soon as it returns.
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    changed_.notify_all();
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  int Count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& s : names_) n += s == name;
    return n;
  }
  bool WaitFor(const std::string& name, int count = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] {
      int n = 0;
      for (const auto& s : names_) n += s == name;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> names_;
};

class RecordingEvents : public ISessionEvents {
 public:
  void SharingStarted() override { log.Add("STARTED"); }
  void SharingStopped() override { log.Add("STOPPED"); }
  void SharingSuspended() override { log.Add("SUSPENDED"); }
  void SharingResumed() override { log.Add("RESUMED"); }
  void RemoteControlEnabled(const std::string& c) override { log.Add("RC_ENABLED(" + c + ")"); }
  void RemoteControlDisabled() override { log.Add("RC_DISABLED"); }
  void RequestPauseSharing() override { log.Add("PL_PAUSE_SS"); }
  void NotifySharingPaused() override { log.Add("SS_PAUSED"); }
  void RequestUnpauseSharing() override { log.Add("PL_UNPAUSE_SS"); }
  void RequestResumeSharing() override { log.Add("PL_RESUME_SS"); }
  void NotifySharingUnpaused() override { log.Add("SS_UNPAUSED"); }
  void ReplyInProgress() override { log.Add("IN_PROGRESS"); }
  void HubConnectFailed() override { log.Add("HUB_CONNECT"); }
  void HubHandshakeFailed() override { log.Add("HUB_HANDSHAKE"); }
  void HubUnsupportedVersion() override { log.Add("HUB_UNSUPPORTED_VERSION"); }
  void InvalidUser() override { log.Add("INVALID_USR"); }
  std::shared_ptr<IGUI> GetGui() override { return nullptr; }
  std::shared_ptr<IRemoteLogger> GetRemoteLogger() override { return nullptr; }

  Recorder log;
};

// A display that takes injected input (as one with XTest does) and keeps
// nothing of it: the pointer stays at the origin, no key is down.
class AcceptingInput : public plat::input::IInput {
 public:
  unsigned SendMouse(const plat::input::MouseInput&) override { return 1; }
  unsigned SendKey(const plat::input::KeyInput&) override { return 1; }
  std::uint16_t VkKeyScan(char) override { return plat::input::kNoKey; }
  std::uint16_t MapVirtualKey(std::uint8_t) override { return 0; }
  bool IsKeyDown(std::uint8_t) override { return false; }
  bool IsToggled(std::uint8_t) override { return false; }
  bool ButtonsSwapped() override { return false; }
  bool GetCursorPos(plat::Point& out) override {
    out = plat::Point{0, 0};
    return true;
  }
  void RequestCursorPos() override {}
  bool TakeRequestedCursorPos(plat::Point&) override { return false; }
  void HoldKeyboardState(bool) override {}
  bool Alive() override { return true; }
};

class FakeCapture : public IDesktopCapture {
 public:
  explicit FakeCapture(Recorder& log) : log_(log) {}
  bool Initialize() override { return true; }
  bool CaptureFrame(const CaptureRect&, ChangesList&) override { return true; }
  uint8_t** GetCurrentBufferSlot() override { return nullptr; }
  void SetBuffers(uint8_t**, uint8_t**) override {}
  void Release() override { log_.Add("capture.Release"); }
  bool GetCursorData(const uint8_t**, int*, int*, int*, int*, int*) override { return false; }
  bool GetCursorShape() override { return false; }
  void SetBlockSize(int size) override { log_.Add("capture.SetBlockSize(" + std::to_string(size) + ")"); }
  bool CursorPositionChanded(uint16_t*, uint16_t*) override { return false; }
  CaptureRect GetSharedRect() override { return CaptureRect(); }
  update_area_status InitializeSharedArrea(plat::ui::WindowId, IGUI::SharedArea kind) override {
    log_.Add("capture.InitializeSharedArrea(" + std::to_string(kind) + ")");
    return initResult;
  }
  update_area_status UpdateSharedArrea() override { return uas_ok; }
  bool IsFewChanges() override { return false; }
  bool CanCapture() override { return true; }
  // Waits as the real capture does, so that a running cycle does not spin.
  void WaitForNextCapture(const int& microseconds) override {
    std::unique_lock<std::mutex> lock(waitMutex_);
    const std::uint64_t seen = wakes_;
    waitCondition_.wait_for(lock, std::chrono::microseconds(std::max(microseconds, 0)),
                            [&] { return wakes_ != seen; });
  }
  void WakeCapture() override {
    {
      std::lock_guard<std::mutex> lock(waitMutex_);
      ++wakes_;
    }
    waitCondition_.notify_all();
    log_.Add("capture.WakeCapture");
  }
  void SetPaused(bool paused) override { log_.Add(std::string("capture.SetPaused(") + (paused ? "1)" : "0)")); }
  void ToAbsolute(int&, int&) override {}
  void AreaToScreen(int&, int&) override {}
  void ScreenToArea(int&, int&) override {}
  bool IsSharedWindowUsable() override { return true; }
  bool IsSharedPoint(int, int) override { return true; }
  bool IsSharedFocus() override { return true; }
  void SetLogSink(const std::shared_ptr<IRemoteLogger>&) override {}
  bool IsNorvShared() override { return true; }

  update_area_status initResult = uas_ok;

 private:
  Recorder& log_;
  std::mutex waitMutex_;
  std::condition_variable waitCondition_;
  std::uint64_t wakes_ = 0;
};

class RecordingSlot : public IReflectorSlot {
 public:
  explicit RecordingSlot(Recorder& log) : log_(log) {}
  void OnData(const void* bytes, std::size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data_.append(static_cast<const char*>(bytes), length);
      lastThread_ = plat::thread::CurrentName();
    }
    log_.Add("slot.OnData");
    std::function<void()> reaction;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reaction = onData_;
    }
    if (reaction) reaction();
  }
  // Runs inside each OnData, as the reflector's reports do.
  void SetOnData(std::function<void()> reaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    onData_ = std::move(reaction);
  }
  // The name of the thread the latest bytes came in on.
  std::string LastThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastThread_;
  }
  void Close() override { log_.Add("slot.Close"); }
  void ForceUpdate() override {}
  int GetThroughput() override { return 0; }
  int GetLatency() override { return 0; }
  std::string Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

 private:
  Recorder& log_;
  mutable std::mutex mutex_;
  std::string data_;
  std::string lastThread_;
  std::function<void()> onData_;
};

class RecordingReflector : public testsupport::NullReflector {
 public:
  explicit RecordingReflector(Recorder& log) : log_(log) {}
  std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>& peer) override {
    auto slot = std::make_shared<RecordingSlot>(log_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_.push_back(slot);
      peers_.push_back(peer);
    }
    log_.Add("reflector.NewClientSlot");
    return slot;
  }
  void SetInputHandler(const std::shared_ptr<IInputHandler>& handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = handler;
  }

  std::shared_ptr<RecordingSlot> Slot(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < slots_.size() ? slots_[i] : nullptr;
  }
  std::shared_ptr<IParticipant> Peer(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < peers_.size() ? peers_[i] : nullptr;
  }

 private:
  Recorder& log_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingSlot>> slots_;
  std::vector<std::shared_ptr<IParticipant>> peers_;
  std::shared_ptr<IInputHandler> input_;
};

// Timers that fire only when the test says so; records every delay.
class HeldTimers {
 public:
  struct Armed {
    long seconds;
    std::weak_ptr<ITimeoutHandler> handler;
    std::shared_ptr<bool> cancelled;
  };

  HeldTimers()
      : factory_([this] { return std::make_shared<Implementation>(*this); }) {}

  TimerFactory* Factory() { return &factory_; }
  std::vector<Armed> Timers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
  }
  // The session's own watches on the hub run beside what these tests fire:
  // a share's wait for the hub's first request. The helpers below leave
  // them out, as they leave out the delay they are given (the route limit).
  static constexpr long kFirstRequestWatch = 35;
  // The delays of every timer armed with other than the given delay.
  std::vector<long> DelaysOtherThan(long seconds) const {
    std::vector<long> out;
    for (const Armed& a : Timers())
      if (!Skipped(a, seconds)) out.push_back(a.seconds);
    return out;
  }
  // Waits until n timers of other than the given delay are armed.
  bool WaitForOtherThan(long seconds, std::size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] {
      std::size_t count = 0;
      for (const Armed& a : armed_) count += !Skipped(a, seconds);
      return count >= n;
    });
  }
  // Runs hook once, on the thread that next cancels a timer, outside the
  // lock: that thread is held there until the hook returns.
  void OnNextCancel(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onCancel_ = std::move(hook);
  }
  // Fires the last timer armed with other than the given delay.
  bool FireLastOtherThan(long seconds) {
    std::shared_ptr<ITimeoutHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = armed_.rbegin(); it != armed_.rend(); ++it) {
        if (Skipped(*it, seconds) || *it->cancelled) continue;
        handler = it->handler.lock();
        break;
      }
    }
    if (!handler) return false;
    handler->HandleTimeout(ACE_Time_Value::zero);
    return true;
  }

 private:
  static bool Skipped(const Armed& a, long seconds) {
    return a.seconds == seconds || a.seconds == kFirstRequestWatch;
  }

  class Implementation : public ITimerImplementation {
   public:
    explicit Implementation(HeldTimers& owner) : owner_(owner) {}
    long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler, bool) override {
      // The update cycle's 100 ms cursor checks are not the timers these
      // tests fire by whole seconds; they stay armed and never fire.
      if (delay->msec() % 1000 != 0) return 1;
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        owner_.armed_.push_back({static_cast<long>(delay->sec()), *handler, cancelled_});
      }
      owner_.changed_.notify_all();
      return 1;
    }
    // Moved in place, as the real timers are: the earlier arming is dead.
    bool Reschedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler) override {
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        *cancelled_ = true;
        cancelled_ = std::make_shared<bool>(false);
      }
      Schedule(delay, handler, false);
      return true;
    }
    // Dropped on any thread, read under the lock by the test.
    void Cancel() override {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        *cancelled_ = true;
        hook.swap(owner_.onCancel_);
      }
      if (hook) hook();
    }

   private:
    HeldTimers& owner_;
    std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Armed> armed_;
  std::function<void()> onCancel_;
  TimerFactory factory_;
};

// The loopback hub and its frames live in the shared test support.
using testsupport::HubPeer;
using testsupport::HubRequest;
using testsupport::HubResponse;
using testsupport::HubStandIn;

// A blocking socket connected to 127.0.0.1:port; -1 when it can't.
inline int ConnectToLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same to [::1]:port.
inline int ConnectToLoopback6(unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An acceptor that handles each connection it accepts itself: opens it, then
// lets it read.
class SelfAcceptor : public IConnectionAcceptor,
                     public IConnectionHandler,
                     public std::enable_shared_from_this<SelfAcceptor> {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    handler->Open(connection);
    connection->ResumeReceive();
  }
};

}  // namespace sessiontest
