#pragma once
// Stand-ins for the update cycle's tests: a capture that forwards to the
// real X11 capture and records (and may hold or bend) its calls, a
// reflector whose frame buffer records every call and keeps the pictures it
// is handed, a GUI that records the shared-window notices, and timers that
// fire when the test says so, by their delay in milliseconds.

#include <ace/Time_Value.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SessionDoubles.h"
#include "support/NullReflector.h"
#include "gui/IGUI.h"
#include "net/ITimeoutHandler.h"
#include "net/ITimerImplementation.h"
#include "net/TimerFactory.h"
#include "app/VncServerSettings.h"
#include "reflector/FbRect.h"
#include "vnc_server/VNCServerImpl.h"

namespace cycletest {

using sessiontest::Recorder;

// True once every control task posted before it has run.
inline bool DrainSession(VNCServerImpl& session) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  session.AfterQueuedWork([done] { done->set_value(); });
  return ran.wait_for(testsupport::kHangLimit) == std::future_status::ready;
}

// Turns the session's local viewer listener on (a free port) and connects a
// viewer to it: its socket, or -1 when that fails.
inline int ConnectLocalViewer(VNCServerImpl& session) {
  session.SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
  const unsigned short port = session.GetLocalListenerPort();
  return port == 0 ? -1 : sessiontest::ConnectToLoopback(port);
}

// Which thread did what: the number of the latest grab of all, the grab
// the calling thread made last (0: none), and the cursor reads it made.
inline std::atomic<int>& LatestGrab() {
  static std::atomic<int> latest{0};
  return latest;
}
inline int& GrabOfThisThread() {
  thread_local int grab = 0;
  return grab;
}
inline int& CursorReadsOfThisThread() {
  thread_local int reads = 0;
  return reads;
}

// Forwards to the real capture; records the calls the tests look at.
class RecordingCapture : public IDesktopCapture {
 public:
  RecordingCapture(std::shared_ptr<IDesktopCapture> real, Recorder& log) : real_(std::move(real)), log_(log) {}

  bool Initialize() override { return real_->Initialize(); }
  bool CaptureFrame(const CaptureRect& rect, ChangesList& changes) override {
    const bool ok = real_->CaptureFrame(rect, changes);
    GrabOfThisThread() = ++LatestGrab();
    log_.Add("CaptureFrame");
    return ok;
  }
  uint8_t** GetCurrentBufferSlot() override { return real_->GetCurrentBufferSlot(); }
  void SetBuffers(uint8_t** previous, uint8_t** current) override { real_->SetBuffers(previous, current); }
  void Release() override { real_->Release(); }
  bool GetCursorData(const uint8_t** s, int* l, int* w, int* h, int* x, int* y) override {
    return real_->GetCursorData(s, l, w, h, x, y);
  }
  bool GetCursorShape() override { return real_->GetCursorShape(); }
  void SetBlockSize(int size) override {
    real_->SetBlockSize(size);
    log_.Add("SetBlockSize(" + std::to_string(size) + ")");
  }
  bool CursorPositionChanded(uint16_t* x, uint16_t* y) override {
    ++CursorReadsOfThisThread();
    return real_->CursorPositionChanded(x, y);
  }
  CaptureRect GetSharedRect() override { return real_->GetSharedRect(); }
  update_area_status InitializeSharedArrea(plat::ui::WindowId window, IGUI::SharedArea kind) override {
    return real_->InitializeSharedArrea(window, kind);
  }
  update_area_status UpdateSharedArrea() override {
    const update_area_status real = real_->UpdateSharedArrea();
    std::lock_guard<std::mutex> lock(mutex_);
    if (nextUpdate_) {
      const update_area_status bent = *nextUpdate_;
      nextUpdate_.reset();
      return bent;
    }
    return real;
  }
  bool IsFewChanges() override { return real_->IsFewChanges(); }
  bool CanCapture() override { return true; }
  void WaitForNextCapture(const int& microseconds) override {
    log_.Add("Wait(" + std::to_string(microseconds) + ")");
    std::unique_lock<std::mutex> lock(mutex_);
    if (skipWaits_) return;
    if (holdWaits_) {
      const std::uint64_t seen = wakes_;
      ++parked_;
      parkedChanged_.notify_all();
      held_.wait_for(lock, testsupport::kHangLimit, [&] { return !holdWaits_ || wakes_ != seen; });
      --parked_;
      return;
    }
    lock.unlock();
    real_->WaitForNextCapture(microseconds);
  }
  void WakeCapture() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakes_;
    }
    held_.notify_all();
    real_->WakeCapture();
  }
  void SetPaused(bool paused) override { real_->SetPaused(paused); }
  void ToAbsolute(int& x, int& y) override { real_->ToAbsolute(x, y); }
  void AreaToScreen(int& x, int& y) override { real_->AreaToScreen(x, y); }
  void ScreenToArea(int& x, int& y) override { real_->ScreenToArea(x, y); }
  bool IsSharedWindowUsable() override { return real_->IsSharedWindowUsable(); }
  bool IsSharedPoint(int x, int y) override { return real_->IsSharedPoint(x, y); }
  bool IsSharedFocus() override { return real_->IsSharedFocus(); }
  void SetLogSink(const std::shared_ptr<IRemoteLogger>& sink) override { real_->SetLogSink(sink); }
  bool IsNorvShared() override { return real_->IsNorvShared(); }

  // The next UpdateSharedArrea returns this instead of the real status.
  void BendNextUpdate(update_area_status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextUpdate_ = status;
  }
  // Waits return at once (no poll interval).
  void SkipWaits(bool skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    skipWaits_ = skip;
  }
  // Until the cycle sits in a held wait: a wait already under way when
  // waits were held still ends and grabs once more.
  bool WaitUntilParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return parkedChanged_.wait_for(lock, testsupport::kHangLimit, [&] { return parked_ > 0; });
  }
  // Waits last until released or woken.
  void HoldWaits(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holdWaits_ = hold;
    }
    held_.notify_all();
  }

 private:
  std::shared_ptr<IDesktopCapture> real_;
  Recorder& log_;
  std::mutex mutex_;
  std::condition_variable held_;
  std::condition_variable parkedChanged_;
  int parked_ = 0;
  std::optional<update_area_status> nextUpdate_;
  bool skipWaits_ = false;
  bool holdWaits_ = false;
  std::uint64_t wakes_ = 0;
};

// A reflector whose frame buffer records Resize, Swap, Rect, CursorPos,
// CursorShape and Send, holds pictures as the real one does, and reports
// each Send as sent (SendDone) unless told not to.
class CycleReflector : public testsupport::NullReflector {
 public:
  explicit CycleReflector(Recorder& log) : log_(log) {}

  std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>& participant) override {
    log_.Add("NewClientSlot");
    auto slot = std::make_shared<sessiontest::RecordingSlot>(slotLog_);
    std::lock_guard<std::mutex> lock(mutex_);
    lastSlot_ = slot;
    lastParticipant_ = participant;
    return slot;
  }
  // The peer of the last slot, to write as the reflector would.
  std::shared_ptr<IParticipant> LastParticipant() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastParticipant_.lock();
  }
  std::shared_ptr<sessiontest::RecordingSlot> LastSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSlot_;
  }
  bool Resize(int width, int height) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      width_ = width;
      height_ = height;
      picture_ = PixelBuffer::Allocate(width, height);
    }
    log_.Add("Resize(" + std::to_string(width) + "x" + std::to_string(height) + ")");
    return true;
  }
  void SwapBuffer(PixelHandle incoming, PixelHandle* previous) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!incoming || incoming->Width() * incoming->Height() < width_ * height_) ++badSwaps_;
      if (incoming && incoming == picture_) ++badSwaps_;  // handed back what it holds
      if (previous) *previous = picture_;
      picture_ = std::move(incoming);
    }
    log_.Add("Swap");
  }
  void UpdateComplete() override {
    const bool byGrabber = GrabOfThisThread() != 0 && GrabOfThisThread() == LatestGrab().load();
    bool sendDone = false;
    std::function<void()> onSend;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sendDone = sendDone_;
      sentByGrabber_.push_back(byGrabber);
      onSend.swap(onNextSend_);
    }
    if (onSend) onSend();
    log_.Add("Send");
    if (!sendDone) return;
    if (std::shared_ptr<ICallbackHandler> handler = Handler()) handler->UpdateSent(0);
  }
  bool RectChanged(const FB_RECT* rect) override {
    log_.Add("Rect(" + std::to_string(rect->x) + "," + std::to_string(rect->y) + "," + std::to_string(rect->w) +
             "," + std::to_string(rect->h) + ")");
    std::lock_guard<std::mutex> lock(mutex_);
    encodings_.push_back(rect->enc);
    return true;
  }
  void SetCursorPos(int x, int y) override {
    log_.Add("CursorPos(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  void SetCursorShape(const void*, int length, int width, int height, int, int) override {
    log_.Add("CursorShape(" + std::to_string(width) + "x" + std::to_string(height) + "," + std::to_string(length) +
             ")");
  }
  void SetSendBufferSize(int bytes) override { log_.Add("SendBuffer(" + std::to_string(bytes) + ")"); }

  // Runs on the thread of the next Send, before it is recorded.
  void OnNextSend(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onNextSend_ = std::move(hook);
  }
  void ReportSendDone(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendDone_ = on;
  }
  // The pixel of the picture the reflector holds; 0 without one.
  std::uint32_t Pixel(int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!picture_ || x >= picture_->Width() || y >= picture_->Height()) return 0;
    return picture_->Words()[std::size_t(y) * picture_->Width() + x] & 0xFFFFFF;
  }
  // Per Send: made on the thread that made the latest grab, right after it.
  std::vector<bool> SentByGrabber() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentByGrabber_;
  }
  int BadSwaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return badSwaps_;
  }
  std::vector<int> Encodings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return encodings_;
  }

 private:
  Recorder& log_;
  Recorder slotLog_;
  std::mutex mutex_;
  PixelHandle picture_;
  int width_ = 0;
  int height_ = 0;
  int badSwaps_ = 0;
  bool sendDone_ = true;
  std::vector<int> encodings_;
  std::vector<bool> sentByGrabber_;
  std::function<void()> onNextSend_;
  std::shared_ptr<sessiontest::RecordingSlot> lastSlot_;
  std::weak_ptr<IParticipant> lastParticipant_;
};

// The GUI's shared-window notices.
class RecordingGui : public IGUI {
 public:
  explicit RecordingGui(Recorder& log) : log_(log) {}
  void Close() override {}
  void Run(CommandLineOptions*) override {}
  void OnSharedWindowClosed() override { log_.Add("gui.OnSharedWindowClosed"); }
  void OnSharedWindowMinimized() override { log_.Add("gui.OnSharedWindowMinimized"); }

 private:
  Recorder& log_;
};

class EventsWithGui : public sessiontest::RecordingEvents {
 public:
  std::shared_ptr<IGUI> GetGui() override { return gui; }
  std::shared_ptr<IGUI> gui;
};

// Timers that fire when the test says so, found by their delay in ms.
class MsTimers {
 public:
  MsTimers()
      : factory_([this] {
          ++made_;
          return std::make_shared<Implementation>(*this);
        }) {}
  // Timers made so far; one armed again in place counts once.
  int Made() const { return made_.load(); }
  TimerFactory* Factory() { return &factory_; }

  // Waits until a live timer of that delay is armed (beyond skip of them).
  bool WaitFor(long ms, std::size_t count = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return Count(ms) >= count; });
  }
  // Waits until no live timer of that delay is left (cancelled or fired).
  bool WaitForNone(long ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return Count(ms) == 0; });
  }
  std::size_t Armed(long ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(ms);
  }
  // Fires the last live timer of that delay; false when there is none.
  bool Fire(long ms) {
    std::shared_ptr<ITimeoutHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = armed_.rbegin(); it != armed_.rend(); ++it) {
        if (it->ms != ms || *it->cancelled || it->fired) continue;
        handler = it->handler.lock();
        it->fired = true;
        break;
      }
    }
    if (!handler) return false;
    handler->HandleTimeout(ACE_Time_Value::zero);
    return true;
  }

 private:
  struct Entry {
    long ms;
    std::weak_ptr<ITimeoutHandler> handler;
    std::shared_ptr<bool> cancelled;
    bool fired = false;
  };
  std::size_t Count(long ms) const {
    std::size_t n = 0;
    for (const Entry& e : armed_) n += e.ms == ms && !*e.cancelled && !e.fired;
    return n;
  }
  class Implementation : public ITimerImplementation {
   public:
    explicit Implementation(MsTimers& owner) : owner_(owner) {}
    long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler, bool) override {
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        owner_.armed_.push_back({static_cast<long>(delay->msec()), *handler, cancelled_});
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
    void Cancel() override {
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        *cancelled_ = true;
      }
      owner_.changed_.notify_all();
    }

   private:
    MsTimers& owner_;
    std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> armed_;
  std::atomic<int> made_{0};
  TimerFactory factory_;
};

}  // namespace cycletest
