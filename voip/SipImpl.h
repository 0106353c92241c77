#pragma once
// The SIP stack object on sofia-sip. Its event thread runs the library's
// event loop; every SIP event, posted task and timer runs there. PostTask from
// another thread waits until the task has run; from the event thread it runs
// the task at once. The event thread keeps the object alive until it has
// ended, so the destructor may run on it.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voip/SsVoip.h"
#include "voip/VoipEngineSip.h"

struct su_root_s;
struct su_timer_s;

namespace norv::impl {

class SipImpl : public VoipEngineSip, public std::enable_shared_from_this<SipImpl> {
 public:
  enum ThreadState { IDLE = 0, RUNNING = 1, STOPPING = 2, DEAD = 3 };
  // The SIP session on sofia-sip (SipSessionImpl.h).
  class SipSessionImpl;
  // Tag of the error that ends a start-up overtaken by a shutdown.
  struct SipHang {};

  // One timer armed on the event thread. While armed it is kept by the
  // library timer's argument; its creator keeps only a weak reference.
  struct TimerData {
    std::function<void()> callback;
    // 0: one-shot.
    uint32_t repeat_interval = 0;
    // Null once retired. Touched on the event thread only.
    su_timer_s* timer = nullptr;
    // The library timer's argument while armed (event thread only).
    std::shared_ptr<TimerData>* cell = nullptr;
    // A one-shot timer whose task must not be lost: should the loop end
    // before it fires, the task runs then instead.
    bool run_at_loop_end = false;
  };

  // Builds the session CreateSipSession hands out, with its media session
  // made on media, in place of a SipSessionImpl; for tests. Runs on the
  // caller's thread under the object's lock.
  using SessionMaker = std::function<std::shared_ptr<SipSession>(
      SipImpl& parent, VoipEngineRtp& media, const std::string& hint, bool sip_over_transport_lib)>;

  SipImpl(const std::shared_ptr<VoipEngine>& owner, std::shared_ptr<Waiter> callWaiter);
  ~SipImpl() override;
  SipImpl(const SipImpl&) = delete;
  SipImpl& operator=(const SipImpl&) = delete;

  // Starts the event thread and returns once its loop runs; throws
  // ExceptionBase<VoipEngineSip> "Initialization of VoIP failed." when it
  // ended instead.
  void Initialize();

  void Shutdown() override;
  std::shared_ptr<SipSession> CreateSipSession(const std::string& hint, bool sip_over_transport_lib) override;
  // Null once the engine was let go early (OnSessionLeftBehind).
  VoipEngineRtp* GetRtp() override;
  void SetCallback(SsVoip::HangupCallback callback) override;

  // Throws ExceptionBase<VoipEngineSip> "Cannot post task" once the loop is
  // gone, "su_task_execute" when the library refuses.
  void PostTask(std::function<void()> task);
  // Queues task for the event thread without waiting for it: for callers
  // that may hold a lock the loop's end takes, or run while it ends. A task
  // still queued when the loop ends is dropped. Throws as PostTask.
  void PostTaskAsync(std::function<void()> task);
  // Arms a timer on the event thread: once after intervalMs, or every
  // intervalMs with repeat. Throws ExceptionBase<SipSession> "su_timer_set".
  // A timer still armed when the loop ends is retired then; with
  // runAtLoopEnd (one-shot only) its task runs first.
  std::shared_ptr<TimerData> AddTimer(std::function<void()> callback, uint32_t intervalMs, bool repeat,
                                      bool runAtLoopEnd = false);
  // On the event thread: a timer still armed is reset and retired at once,
  // so nothing of it outlives a loop that ends before it would have run.
  static void CancelTimer(TimerData& data);

  ThreadState GetState() const;
  bool IsEventThread() const;
  // The event loop, for the session's user agent; null outside the loop.
  su_root_s* GetRoot() const;

  // The incoming-request hook: holds an incoming INVITE back by the
  // configured delay. On the event thread; method may be null.
  static void OnRequestCb(const char* method);
  // A SIP transport connection hung up: an active call without a pending
  // INVITE re-negotiates, which opens a new connection.
  static void OnTportHupEvent(SipImpl* self);

  // One library log message into the program's log at the level mapped from
  // the library's level; "SOFIA: " and the text without its final newline.
  static void SofiaLogProxy(void* stream, unsigned level, const char* format, va_list arguments);

  static void SetSessionMaker(SessionMaker maker);
  // Tests only: called by a post from another thread once it has taken the
  // loop's root and before it queues anything there; null for none.
  static void SetPostingPause(void (*pause)());

  // The session's user agent has shut down and is gone: a shutdown waiting
  // for it ends the loop. On the event thread; takes session_mutex_ but not
  // mutex_, since callers under mutex_ wait for that thread. ownsAgent, when
  // given, tells whether a session is the one whose agent ended: the late end
  // of an earlier session's agent leaves a newer session alone.
  void OnSessionShutDown(const std::function<bool(const SipSession&)>& ownsAgent = {});
  // The current session's call is over for its caller while its user agent
  // still ends the INVITE with the peer, up to the library's own time-out.
  // Once the engine has shut this stack down as well, the media engine goes,
  // the engine's wait ends and this stack no longer holds back the next
  // engine; the loop runs on until the agent is gone. Any thread.
  void OnSessionLeftBehind();
  // At exit: waits up to waitMs for the stacks whose sessions were left
  // behind to end their loops; a peer still silent then is left unanswered.
  // True when none runs any more.
  static bool WaitForLeftBehindStacks(uint32_t waitMs);
  // What the exit gives them.
  static constexpr uint32_t kLeftBehindExitWaitMs = 5000;

  // Names of the library's values; any other value as its number.
  static std::ostream& NuaEventName(std::ostream& out, int event);
  static std::ostream& SipMethodName(std::ostream& out, int method);
  static std::ostream& NuaCallStateName(std::ostream& out, int state);
  static const char* SdpModeName(int mode);

 private:
  // Counts a post from its start to its end, so the loop's end can wait for
  // it before the root it was given is freed.
  class PostScope;
  // The loop's root while tasks can be posted to it; throws as PostTask.
  su_root_s* PostableRoot() const;
  void DoIt();
  // Shutdown's work under mutex_.
  void ShutdownStack();
  // Lets the engine go once the session was left behind and the engine shut
  // this stack down; once. Not under mutex_.
  void LetEngineGo();
  void RunEventLoop();
  // On the event thread once the loop has ended: tasks still queued are
  // dropped, and every timer still armed is run (when it asked for that) and
  // retired, so nothing queued or armed outlives the loop.
  void FinishLoop(su_root_s* root);
  void RetireArmedTimers();
  static void ValidateState(const std::weak_ptr<SipImpl>& self);
  void DoValidateState();
  // Ends the loop at its next turn and wakes it; any thread.
  void BreakLoop(su_root_s* root);
  // session_ under its own lock, which the event thread may take while
  // another thread holds mutex_ and waits for that thread.
  std::shared_ptr<SipSession> CurrentSession() const;
  void SetCurrentSession(const std::shared_ptr<SipSession>& session);

  std::atomic<int> state_{IDLE};
  std::atomic<bool> break_requested_{false};
  std::shared_ptr<su_root_s> root_;
  // root_'s loop for PostTask and GetRoot, which callers under mutex_ use.
  std::atomic<su_root_s*> root_ptr_{nullptr};
  // Set by the event thread once its loop has ended: other threads post no
  // more. Posts still under way are counted in posters_, which the event
  // thread waits to see at zero before the root goes.
  std::atomic<bool> closing_{false};
  std::atomic<int> posters_{0};
  mutable std::mutex session_mutex_;
  std::weak_ptr<SipSession> session_;
  // Set once session_'s user agent is gone; the session may live on. Cleared
  // with each new session_, under session_mutex_.
  std::atomic<bool> session_done_{false};
  std::thread thread_;
  std::atomic<std::thread::id> event_thread_{};
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  // Set once the loop has validated its start; Initialize waits for it.
  bool started_ = false;
  // rtp_ is read and let go under release_mutex_, as are the three flags.
  std::shared_ptr<VoipEngineRtp> rtp_;
  mutable std::mutex release_mutex_;
  bool left_behind_ = false;
  bool engine_done_ = false;
  bool released_ = false;
  // Event thread only: the timers armed on the loop, each while it lives.
  std::vector<std::weak_ptr<TimerData>> armed_timers_;
  std::shared_ptr<Waiter> call_waiter_;
  SsVoip::HangupCallback hangup_cb_;
};

}  // namespace norv::impl
