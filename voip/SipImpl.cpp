/*
 * Runs one Sofia SIP event loop on a detached thread of its own and gives other threads ways to
 * hand it work, timers and sessions. Creation starts the thread and blocks until the loop has
 * reported its start or died; from then on state_ moves from RUNNING through STOPPING to DEAD, and
 * the thread holds a reference to the object until it ends. Shutdown first ends the current
 * session while the loop still runs, and whichever comes later, the shutdown or the session's end,
 * breaks the loop. The loop's end then drops queued tasks and retires timers before the root is
 * destroyed. A call left behind at shutdown gives up its media engine early while its stack lives
 * on. The rest carries the library's log and clock through this program's own and turns library
 * codes into names.
 */
#include "voip/SipImpl.h"

#include <sofia-sip/su.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_time.h>
#include <sofia-sip/su_wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>

#include "log/Log.h"
#include "net/HttpRedact.h"
#include "platform/Thread.h"
#include "voip/SipSession.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"
#include "voip/VoipEngineRtp.h"
#include "voip/Waiter.h"

extern "C" {
// Module logs the library exports without declaring them.
extern su_log_t nua_log[];
extern su_log_t nta_log[];
extern su_log_t tport_log[];
extern su_log_t soa_log[];
// The library's hook on its clock: it may replace the time su_time read.
extern void (*_su_time)(su_time_t* time);
}

namespace norv::impl {

namespace {

// Guards the installed session maker, which is shared by all stacks of the process.
std::mutex g_makerMutex;

// The stacks whose sessions were left behind, for the wait at exit.
std::mutex g_leftBehindMutex;
// Weak entries, so the list keeps no stack alive; expired ones are swept out when the next stack
// is added.
std::vector<std::weak_ptr<SipImpl>> g_leftBehind;
// Called by PostableRoot between its check of the loop and the actual post, on threads other than
// the event thread; null means no pause.
std::atomic<void (*)()> g_postingPause{nullptr};
// Returns a reference to a static built on first use, so callers hold g_makerMutex while they read
// or replace it.
SipImpl::SessionMaker& InstalledSessionMaker() {
  static SipImpl::SessionMaker maker;
  return maker;
}

// Whether the last message that passed the level test was empty.
std::atomic<bool> g_lastLogEmpty{false};
// The library hands its logger no level: every message is logged at the
// level the settings allow the library.
std::atomic<unsigned> g_libraryLevel{7};

// Level 0 is no graver than 4 or 5 here, and anything above 7 falls to TRACE4. With the initial
// g_libraryLevel of 7, a library message is logged at TRACE1.
int ProgramLevel(unsigned libraryLevel) {
  switch (libraryLevel) {
    case 0:
      return norv::log::DEBUG;
    case 1:
      return norv::log::ERROR;
    case 2:
      return norv::log::INFO;
    case 3:
      return norv::log::NOTICE;
    case 4:
    case 5:
      return norv::log::DEBUG;
    case 6:
    case 7:
      return norv::log::TRACE1;
    default:
      return norv::log::TRACE4;
  }
}

// The library's digest steps log the password's digest (A1), the session
// key and the answer made from them: each lets a reader of the log answer the
// realm's challenges. Only the step's name stays.
std::string MaskDigestSteps(const std::string& text) {
  // The first step found in this order ends the search, and the whole rest of the text goes with
  // the value: "x has A1 = abc" becomes "x has A1 = ***". Text without a step passes unchanged.
  for (const char* step : {" has A1 = ", " has A1' = ", "auth_response: "}) {
    const std::size_t at = text.find(step);
    if (at != std::string::npos) return text.substr(0, at + std::strlen(step)) + "***";
  }
  return text;
}

// Every timer of the library (ours, its transactions' retransmissions and
// time-outs, its keep-alives) is due at a time of its su_now, which reads the
// wall clock: set back by an hour they would all wait an hour longer, set
// forward they would all fire at once. Its time is instead the wall time it
// first read moved on by the monotonic clock: after a step, the stamps it
// writes (its log's, a Date header's) are off the wall clock by that step.
void SteadyLibraryTime(su_time_t* time) {
  using std::chrono::microseconds;
  using Steady = std::chrono::steady_clock;
  // The two clocks' readings of one moment; later times are counted from this pair.
  struct Anchor {
    long long wallUs;
    Steady::time_point steady;
  };
  // A static is initialised once even when threads race, so all stacks share the anchor taken by
  // the first call, whose time argument still holds the wall clock's reading.
  static const Anchor anchor{
      static_cast<long long>(time->tv_sec) * 1000000 + static_cast<long long>(time->tv_usec), Steady::now()};
  // Suppose the first reading was 100.900000 s and 0.3 s have passed since: now is 101200000,
  // which splits below into 101 s and 200000 us.
  const long long now =
      anchor.wallUs + std::chrono::duration_cast<microseconds>(Steady::now() - anchor.steady).count();
  time->tv_sec = static_cast<unsigned long>(now / 1000000);
  time->tv_usec = static_cast<unsigned long>(now % 1000000);
}

// The level stands alone and orders no other data, so a relaxed read is enough.
void SofiaLogger(void* stream, const char* format, va_list arguments) {
  SipImpl::SofiaLogProxy(stream, g_libraryLevel.load(std::memory_order_relaxed), format, arguments);
}

// The level is stored before the redirect, so the first message through SofiaLogger already
// carries it. Only the default log gets a logger: module logs without one of their own fall back
// to it and need just their level set.
void RedirectLibraryLog(unsigned level) {
  g_libraryLevel = level;
  su_log_redirect(su_log_default, &SofiaLogger, nullptr);
  su_log_set_level(su_log_default, level);
  for (su_log_t* module : {nua_log, nta_log, tport_log, soa_log}) su_log_set_level(module, level);
}

// Best effort: ordinary users may not raise a thread's priority.
void RaiseCurrentThreadPriority() {
  // A lower niceness means a higher priority. On failure the loop simply runs at the priority it
  // had.
  int error = 0;
  if (!plat::thread::SetCurrentNiceness(-5, error)) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoIt: The thread priority stays as it is: " << std::strerror(error);
  }
}

// Exceptions end here in the log, because this also runs below the library's C callbacks, which
// cannot carry one. An empty function returns without a trace.
void RunTask(const std::function<void()>& task) {
  if (!task) return;
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL) << "norv::impl::SipImpl::OnTask: Executing task callback";
  try {
    task();
    NORV_LOG(norv::log::TRACE3, norv::log::GENERAL) << "norv::impl::SipImpl::OnTask: Done executing task callback";
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::OnTask: Caught exception from task callback: " << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::OnTask: Caught exception from task callback: unknown exception";
  }
}

// Takes ownership of the heap function made for a post and frees it after the run, so whoever
// handed it over must not touch it again.
int OnTask(void* argument) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  if (task) RunTask(*task);
  return 0;
}

// A queued task's message carries a pointer to its function, freed with the
// message whether it ran or was dropped.
using AsyncTask = std::function<void()>*;

// Set on the event thread while the loop's end takes what is still queued.
thread_local bool t_dropping_tasks = false;
// Tasks dropped in the current turn of FinishLoop, which repeats until a turn drops none. Being
// per thread, it is not mixed with the count of another stack's loop.
thread_local int t_dropped_tasks = 0;

void OnAsyncTask(su_root_magic_t*, su_msg_r message, su_msg_arg_t* argument) {
  AsyncTask& task = *static_cast<AsyncTask*>(argument);
  // A dropped task keeps its pointer in the message, so destroying the message frees the function
  // without running it.
  if (t_dropping_tasks) {
    ++t_dropped_tasks;
  } else {
    OnTask(task);
    // OnTask has already freed the function; without this the message's deinitializer would delete
    // it a second time.
    task = nullptr;
  }
  su_msg_destroy(message);
}

// The deinitializer of task messages. After a task has run the pointer is null and the delete does
// nothing.
void FreeAsyncTask(su_msg_arg_t* argument) {
  AsyncTask& task = *static_cast<AsyncTask*>(argument);
  delete task;
  task = nullptr;
}

// The library timer's argument: one reference to an armed timer.
using TimerCell = std::shared_ptr<SipImpl::TimerData>;

// A timer that will not run again: its cell and the library timer go.
void RetireTimer(TimerCell* cell, su_timer_t* timer) {
  // The raw pointers are cleared first, so a later CancelTimer on the same data finds no timer and
  // returns instead of freeing it twice.
  if (cell != nullptr && *cell) {
    (*cell)->timer = nullptr;
    (*cell)->cell = nullptr;
  }
  // This may drop the last reference to the TimerData, so nothing may read the data through the
  // cell afterwards.
  delete cell;
  su_timer_destroy(timer);
}

// Runs on the loop's thread when a library timer is due. The cell stays with the timer only if the
// timer is set again; every other way out goes through RetireTimer, which frees both.
void OnTimer(su_root_magic_t*, su_timer_t* timer, su_timer_arg_t* argument) {
  auto* cell = static_cast<TimerCell*>(argument);
  if (cell == nullptr || !*cell || !(*cell)->callback) {
    RetireTimer(cell, timer);
    return;
  }
  SipImpl::TimerData& data = **cell;
  try {
    NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: Executing timer callback";
    data.callback();
    NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: Done executing timer callback";
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: Caught exception from timer callback: " << e.what();
    // A callback that throws is not run again, even if its timer was meant to repeat.
    RetireTimer(cell, timer);
    return;
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: Caught exception from timer callback: unknown exception";
    RetireTimer(cell, timer);
    return;
  }
  if (data.repeat_interval != 0) {
    NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: i will be back in " << data.repeat_interval << " ms.";
    // The library timer fires once per setting, so repeating means setting it anew after each run.
    // The wait is the interval given to su_timer_create; repeat_interval only tells that the timer
    // repeats. The same cell is handed on, so it must not be freed on success.
    if (su_timer_set(timer, &OnTimer, cell) == 0) return;
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: failed to re-schedule timer at " << data.repeat_interval
        << " ms.";
  } else {
    NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
        << "norv::impl::SipSessionImpl::OnTimer: Deleting reference to timer.";
  }
  RetireTimer(cell, timer);
}

// The table's first entry stands for the value first, and N is deduced from the table, so a longer
// table widens the range by itself. A value outside it is written as a number.
template <std::size_t N>
std::ostream& WriteName(std::ostream& out, const char* const (&names)[N], int first, int value) {
  if (value >= first && value < first + static_cast<int>(N)) return out << names[value - first];
  return out << value;
}

}  // namespace

// The object must be owned by a shared_ptr before Initialize, because the event thread calls
// shared_from_this. If Initialize throws, the instance is released here and the caller gets the
// exception.
std::shared_ptr<VoipEngineSip> VoipEngineSip::CreateInstance(const std::shared_ptr<VoipEngine>& owner,
                                                             const std::shared_ptr<Waiter>& callWaiter) {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::VoipEngine::Sip::CreateInstance: Instatiating a new SipImpl object";
  auto sip = std::make_shared<SipImpl>(owner, callWaiter);
  sip->Initialize();
  return sip;
}

SipImpl::SipImpl(const std::shared_ptr<VoipEngine>& owner, std::shared_ptr<Waiter> callWaiter)
    : call_waiter_(std::move(callWaiter)) {
  // The event thread releases the waiter when it ends; a stack left behind releases it earlier, in
  // LetEngineGo.
  if (call_waiter_) call_waiter_->Enable();
  rtp_ = VoipEngineRtp::CreateInstance(owner);
  // The SIP pipe adapter calls OnRequestCb for each incoming request while
  // the delay is set; it reads the delay anew on every call.
  if (VoipEngineConfig::Instance().Get(&VoipEngineSettings::remote_reinvite_delay_ms_) != 0) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipImpl: Enabling nta_on_incoming_request_callback";
  }
  // This count is taken back once, by LetEngineGo or by the destructor; released_ tells which of
  // them did it.
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.IncObject(manager.num_sip_);
}

// The event thread holds a reference while it runs, so after a normal start this runs when the
// loop is already DEAD, possibly on that very thread. Exceptions derived from std::exception are
// caught at each step, since one leaving a destructor would end the process.
SipImpl::~SipImpl() {
  try {
    Shutdown();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::~SipImpl: Caught exception from Shutdown(): " << e.what();
  }
  try {
    rtp_.reset();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::~SipImpl: Caught exception from rtp_.reset(): " << e.what();
  }
  if (call_waiter_) call_waiter_->Release();
  // If LetEngineGo has already given up the engine, released_ is true and the object is not taken
  // off the manager's count again.
  bool counted = false;
  {
    std::lock_guard<std::mutex> lock(release_mutex_);
    counted = !released_;
  }
  if (counted) {
    VoipEngineMgr& manager = VoipEngineMgr::Instance();
    manager.DecObject(manager.num_sip_);
  }
}

// The pointer stays owned by this object and is null once LetEngineGo has moved the engine out, so
// callers must check it and not keep it.
VoipEngineRtp* SipImpl::GetRtp() {
  std::lock_guard<std::mutex> lock(release_mutex_);
  return rtp_.get();
}

// Marks the stack as one whose call outlives the shutdown and enters it for
// WaitForLeftBehindStacks. The two locks are taken one after the other, never nested.
void SipImpl::OnSessionLeftBehind() {
  {
    std::lock_guard<std::mutex> lock(release_mutex_);
    left_behind_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_leftBehindMutex);
    g_leftBehind.erase(std::remove_if(g_leftBehind.begin(), g_leftBehind.end(),
                                      [](const std::weak_ptr<SipImpl>& sip) { return sip.expired(); }),
                       g_leftBehind.end());
    g_leftBehind.push_back(weak_from_this());
  }
  // Takes effect now if Shutdown has already set engine_done_; otherwise the LetEngineGo at the
  // end of Shutdown does it. The call takes release_mutex_ itself, so that lock must be free here.
  LetEngineGo();
}

bool SipImpl::WaitForLeftBehindStacks(uint32_t waitMs) {
  // Strong references are collected first, so the waiting below is done without the global lock
  // and each stack's mutex_ and cond_ outlive the wait.
  std::vector<std::shared_ptr<SipImpl>> left;
  {
    std::lock_guard<std::mutex> lock(g_leftBehindMutex);
    for (const std::weak_ptr<SipImpl>& weak : g_leftBehind) {
      if (std::shared_ptr<SipImpl> sip = weak.lock()) left.push_back(std::move(sip));
    }
  }
  // One limit is shared by all stacks: with waitMs 3000 and a first stack that takes 2000 ms, the
  // second has 1000 ms left. Once the limit has passed, each remaining stack is still checked once
  // without waiting.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool ended = true;
  for (const std::shared_ptr<SipImpl>& sip : left) {
    std::unique_lock<std::mutex> lock(sip->mutex_);
    if (sip->cond_.wait_until(lock, limit, [&sip] { return sip->state_ == DEAD; })) continue;
    ended = false;
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::WaitForLeftBehindStacks: A call's INVITE is still unanswered by its peer";
  }
  return ended;
}

// Gives up the media engine, the manager's count and the waiter while the event loop may still be
// running for the left-behind call.
void SipImpl::LetEngineGo() {
  std::shared_ptr<VoipEngineRtp> rtp;
  {
    std::lock_guard<std::mutex> lock(release_mutex_);
    // Both conditions can be met in either order and from different threads. The check and the
    // setting of released_ share one lock, so only one caller goes on.
    if (!left_behind_ || !engine_done_ || released_) return;
    released_ = true;
    // Moved out under the lock but destroyed after it, so the engine's destructor does not run
    // with release_mutex_ held.
    rtp = std::move(rtp_);
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::Shutdown: The call's INVITE ends with the peer on its own; the engine goes now";
  try {
    rtp.reset();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::Shutdown: Caught exception from rtp_.reset(): " << e.what();
  }
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.DecObject(manager.num_sip_);
  if (call_waiter_) call_waiter_->Release();
}

void SipImpl::Initialize() {
  // Before any stack's thread reads the library's clock.
  static std::once_flag steadyTime;
  // The hook is a single pointer for the whole process, so the first stack sets it for all later
  // ones.
  std::call_once(steadyTime, [] { _su_time = &SteadyLibraryTime; });
  // Held while the thread starts: the thread needs this lock to change the state or notify, so it
  // cannot signal before the wait below has begun.
  std::unique_lock<std::mutex> lock(mutex_);
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::Initialize: Starting event-thread for Sofia SIP";
  // The thread keeps this object alive itself and is never joined: the last
  // reference may go on it.
  thread_ = std::thread([this] { DoIt(); });
  thread_.detach();
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << "norv::impl::SipImpl::Initialize: Waiting for worker";
  // Until the loop has validated its start or the thread has ended: a
  // spurious wake-up must not report a loop that does not run.
  cond_.wait(lock, [this] { return started_ || state_ == DEAD; });
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::Initialize: Done waiting for worker";
  // DEAD covers a failed su_init, a root that could not be created, and a loop that started but
  // ended before this thread woke.
  if (state_ == DEAD) NORV_THROW(VoipEngineSip, "Initialization of VoIP failed.");
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::Initialize: The Sofia SIP event-thread was started.";
}

// The event thread's whole life. The order at its end matters: the state turns DEAD, then the root
// is destroyed, then the library is deinitialised, and the reference to this object goes last
// because it may run the destructor.
void SipImpl::DoIt() {
  std::shared_ptr<SipImpl> self = shared_from_this();
  // Set before any task can run, since IsEventThread decides whether a post is still accepted
  // while the loop closes.
  event_thread_ = std::this_thread::get_id();
  std::shared_ptr<Waiter> waiter = call_waiter_;
  if (su_init() != 0) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << "norv::impl::SipImpl::DoIt: su_init() failed.";
    {
      // Wakes Initialize, which would otherwise wait for a loop that is not coming.
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = DEAD;
      cond_.notify_all();
    }
  } else {
    try {
      RunEventLoop();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::DoIt: Caught exception while doing SIP: " << e.what();
    } catch (...) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::DoIt: Caught UNKNOWN exception while doing SIP";
    }
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoIt: Deinitializing Sofia SIP library";
    std::shared_ptr<su_root_s> root;
    {
      // State and root change together: a later post finds no root and throws, and the
      // notification ends both Initialize's wait and WaitForLeftBehindStacks.
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = DEAD;
      root_ptr_ = nullptr;
      root = std::move(root_);
      root_.reset();
      cond_.notify_all();
    }
    // Destroyed on its own thread, outside the lock.
    root.reset();
    su_log_redirect(su_log_default, nullptr, nullptr);
    su_deinit();
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoIt: Done deinitializing Sofia SIP library";
  }
  if (waiter) waiter->Release();
  waiter.reset();
  self.reset();
}

void SipImpl::RunEventLoop() {
  // One copy for the whole run, so settings changed later do not reach this loop.
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  if (settings.proxy_sip_log_) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoIt: Enabling log-proxy for the Nokia Sofia SIP library";
    RedirectLibraryLog(static_cast<unsigned>(settings.sip_log_level_));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A shutdown that came while the state was IDLE has set STOPPING. Returning here lets DoIt
    // mark the stack DEAD, and Initialize then throws.
    if (state_ != IDLE) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipImpl::DoIt: The state is " << state_.load()
          << " so I cannot start the event-loop. Will in stead die.";
      return;
    }
    state_ = RUNNING;
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::DoIt: Boosting the thedad-priority on the primary SIP event-handler thread";
  RaiseCurrentThreadPriority();
  // The root is tied to the thread that creates it, so it is made here and not in Initialize. The
  // callbacks in this code ignore the pointer passed as its context.
  su_root_t* created = su_root_create(this);
  if (created == nullptr) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoIt: su_root_create failed. Aborting SIP initialization.";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // root_ owns the root, while root_ptr_ holds the same address for readers that do not take the
    // lock, such as PostableRoot.
    root_.reset(created, &su_root_destroy);
    root_ptr_ = created;
  }
  // Lets clones started from this root run on threads of their own.
  su_root_threading(created, 1);
  if (settings.sip_tls_reconnect_) {
    // The transport hang-up reaches OnTportHupEvent through the SIP pipe
    // adapter, which owns the connections.
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoIt: Enabeling automatic SIP/TLS re-connect";
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::DoIt: Starting the Sofia SIP event loop";
  std::weak_ptr<SipImpl> weak = shared_from_this();
  PostTask([weak] { ValidateState(weak); });
  // Stepped rather than run: a break asked for before the loop began must
  // not be lost, and su_root_run would clear it on entry.
  while (!break_requested_) su_root_step(created, 1000);
  // The root still exists and the state is not yet DEAD, so a task run during the clean-up can
  // still post from this thread.
  FinishLoop(created);
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::DoIt: The Sofia SIP event loop is done";
}

// The task holds only a weak reference, so it does not prolong the object's life by itself. The
// exception DoValidateState throws after breaking the loop ends here in the log.
void SipImpl::ValidateState(const std::weak_ptr<SipImpl>& weak) {
  std::shared_ptr<SipImpl> self = weak.lock();
  if (!self) return;
  try {
    self->DoValidateState();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::ValidateState: Caught exception: " << e.what();
  }
}

// Reports the start to Initialize even when a shutdown got in first; in that case it breaks the
// loop as well. The comparison relies on the states being ordered with RUNNING below STOPPING and
// DEAD.
void SipImpl::DoValidateState() {
  std::unique_lock<std::mutex> lock(mutex_);
  started_ = true;
  cond_.notify_all();
  const int state = state_;
  if (state > RUNNING) {
    su_root_t* root = root_.get();
    lock.unlock();
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::DoValidateState: Detected a race condition. Will break out of it now!";
    BreakLoop(root);
    NORV_THROW(SipHang, "Too slow SIP thread start-up");
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::DoValidateState: Nothing interesting going on here. State is " << state;
}

// The flag is set before the wake-up: a loop woken first could find it unset and sleep for another
// step of up to 1000 ms. With no root the flag alone is enough, as the loop reads it before its
// first step.
void SipImpl::BreakLoop(su_root_s* root) {
  break_requested_ = true;
  if (root == nullptr) return;
  su_root_break(root);
  su_task_wakeup(su_root_task(root));
}

// Counts a poster from before the check of the loop until the post is finished, including when the
// post throws. FinishLoop keeps stepping the loop until the count is zero.
class SipImpl::PostScope {
 public:
  explicit PostScope(SipImpl& sip) : sip_(sip) { ++sip_.posters_; }
  ~PostScope() { --sip_.posters_; }
  PostScope(const PostScope&) = delete;
  PostScope& operator=(const PostScope&) = delete;

 private:
  SipImpl& sip_;
};

su_root_s* SipImpl::PostableRoot() const {
  // Without the lock: a session made under it posts its set-up here. The
  // caller counts itself in posters_ first; with closing_ read after that,
  // either this post sees the loop ending or the loop's end sees this post.
  const bool closed = closing_ && !IsEventThread();
  su_root_t* root = root_ptr_;
  const int state = state_;
  if (root == nullptr || state == DEAD || closed) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::PostTask: The SIP library is not in a state where it can post tasks. "
        << "The state is " << state;
    NORV_THROW(VoipEngineSip, "Cannot post task");
  }
  if (!IsEventThread()) {
    if (void (*pause)() = g_postingPause.load()) pause();
  }
  return root;
}

// Runs the task on the event thread and returns when it is done; called on that thread, the
// library runs it directly. An exception from the task is logged by RunTask and does not reach the
// caller: a throw from here means the task could not be posted.
void SipImpl::PostTask(std::function<void()> task) {
  PostScope scope(*this);
  su_root_t* root = PostableRoot();
  auto* copy = new std::function<void()>(std::move(task));
  if (su_task_execute(su_root_task(root), &OnTask, copy, nullptr) != 0) {
    // Not run, so not freed by OnTask.
    delete copy;
    NORV_THROW(VoipEngineSip, "su_task_execute");
  }
}

// Returns without waiting for the task. If the loop ends before reaching it, the task is dropped
// and freed, and the caller is not told.
void SipImpl::PostTaskAsync(std::function<void()> task) {
  PostScope scope(*this);
  su_root_t* root = PostableRoot();
  su_msg_r message = SU_MSG_R_INIT;
  // The payload is raw memory that the library neither constructs nor destroys, so it holds just a
  // pointer to the function. The null sender means that no reply is expected.
  if (su_msg_create(message, su_root_task(root), su_task_null, &OnAsyncTask, sizeof(AsyncTask)) != 0) {
    NORV_THROW(VoipEngineSip, "su_msg_create");
  }
  // From here on, destroying the message also frees the function it points to.
  su_msg_deinitializer(message, &FreeAsyncTask);
  *static_cast<AsyncTask*>(su_msg_data(message)) = new std::function<void()>(std::move(task));
  if (su_msg_send(message) != 0) NORV_THROW(VoipEngineSip, "su_msg_send");
}

// Belongs on the loop's thread, like arming. A null timer means it was never armed or is already
// retired, so a second call does nothing. The timer is stopped before its cell is freed, since a
// timer still set would fire with a dangling argument.
void SipImpl::CancelTimer(TimerData& data) {
  su_timer_t* timer = data.timer;
  if (timer == nullptr) return;
  su_timer_reset(timer);
  RetireTimer(data.cell, timer);
}

// Arms a timer on the event thread and waits until that is done. The returned data can be dropped
// without stopping the timer, because the cell holds a reference of its own.
std::shared_ptr<SipImpl::TimerData> SipImpl::AddTimer(std::function<void()> callback, uint32_t intervalMs,
                                                      bool repeat, bool runAtLoopEnd) {
  auto data = std::make_shared<TimerData>();
  data->callback = std::move(callback);
  // Zero marks a one-shot timer: 500 ms with repeat stores 500, without repeat 0. A repeating
  // timer of 0 ms therefore also runs just once.
  data->repeat_interval = repeat ? intervalMs : 0;
  // A repeating timer gets no last run at the loop's end, even if one was asked for.
  data->run_at_loop_end = runAtLoopEnd && !repeat;
  // Stays -1 if there is no root or no timer could be made, so those cases throw below as well.
  // The task may write to this local because PostTask does not return before it has run.
  int result = -1;
  // Library timers belong to the loop's thread: made and armed there.
  PostTask([this, data, intervalMs, &result] {
    su_root_t* root = GetRoot();
    su_timer_t* timer = root != nullptr ? su_timer_create(su_root_task(root), intervalMs) : nullptr;
    if (timer == nullptr) return;
    data->timer = timer;
    // One heap-held reference, freed by RetireTimer, which keeps the callback alive for as long as
    // the library may call it.
    auto* cell = new TimerCell(data);
    data->cell = cell;
    result = su_timer_set(timer, &OnTimer, cell);
    if (result != 0) {
      RetireTimer(cell, timer);
      return;
    }
    // The list is read and changed on the event thread only and so needs no lock. Entries of
    // timers already gone are dropped here, so it does not grow with each timer ever armed.
    armed_timers_.erase(std::remove_if(armed_timers_.begin(), armed_timers_.end(),
                                       [](const std::weak_ptr<TimerData>& armed) { return armed.expired(); }),
                        armed_timers_.end());
    armed_timers_.push_back(data);
  });
  if (result != 0) NORV_THROW(SipSession, "su_timer_set");
  return data;
}

// Empties the loop before its root is destroyed: first the posts already under way, then queued
// messages and armed timers in turns until a turn finds neither.
void SipImpl::FinishLoop(su_root_s* root) {
  // A message left in the library's queue holds the loop's port, so neither
  // would ever be freed: each is taken and its task dropped. Running a timer's
  // last task may queue more; another turn takes those.
  t_dropping_tasks = true;
  closing_ = true;
  if (posters_ != 0) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::FinishLoop: Waiting for tasks still being posted";
    // A waiting PostTask is run by these steps, an async one is dropped.
    while (posters_ != 0) su_root_step(root, 1);
  }
  // Say turn one drops two tasks and retires a timer whose last task queues another. Turn two
  // drops that one, and turn three finds nothing and ends the loop. The step's zero wait means a
  // turn does not block for new events.
  for (;;) {
    t_dropped_tasks = 0;
    su_root_step(root, 0);
    // Read before the list is emptied, because retiring a timer may have run a task whose messages
    // need another turn.
    const bool timersLeft = !armed_timers_.empty();
    RetireArmedTimers();
    if (t_dropped_tasks == 0 && !timersLeft) break;
  }
  t_dropping_tasks = false;
}

// Cancels every timer still armed and runs the callback of those marked for the loop's end,
// without waiting for their due time.
void SipImpl::RetireArmedTimers() {
  // A task run here may arm another timer: retired in the next round.
  while (!armed_timers_.empty()) {
    std::vector<std::weak_ptr<TimerData>> armed;
    // The list is swapped out so that a task arming a new timer appends to the emptied member and
    // not to the vector being walked.
    armed.swap(armed_timers_);
    for (const std::weak_ptr<TimerData>& weak : armed) {
      std::shared_ptr<TimerData> data = weak.lock();
      // Skips timers that have already fired for the last time or were cancelled.
      if (!data || data->timer == nullptr) continue;
      std::function<void()> task;
      if (data->run_at_loop_end) task = std::move(data->callback);
      // Drops whatever the callback captured, also for timers that get no last run.
      data->callback = nullptr;
      CancelTimer(*data);
      // Run after the cancel, so the task finds its own timer already gone and it cannot fire a
      // second time. An empty task, from a timer without a last run, does nothing.
      RunTask(task);
    }
  }
}

// The stack does not own its session: the result is null if none was set or if its owners have let
// it go.
std::shared_ptr<SipSession> SipImpl::CurrentSession() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_.lock();
}

// The done mark belongs to the session it was set for, so it is cleared under the same lock that
// replaces the session.
void SipImpl::SetCurrentSession(const std::shared_ptr<SipSession>& session) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_ = session;
  session_done_ = false;
}

SipImpl::ThreadState SipImpl::GetState() const { return static_cast<ThreadState>(state_.load()); }

bool SipImpl::IsEventThread() const { return event_thread_.load() == std::this_thread::get_id(); }

// Null before the loop has made its root and again once the loop has ended.
su_root_s* SipImpl::GetRoot() const { return root_ptr_; }

// The callback is used when a shutdown finds no current session, and at most once, as it is
// cleared afterwards. It is called with mutex_ held, so it must not call back into methods that
// take that lock.
void SipImpl::SetCallback(SsVoip::HangupCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangup_cb_ = std::move(callback);
}

// May be called again: a later call finds the state already past RUNNING and only completes what
// is left. LetEngineGo comes after mutex_ has been released.
void SipImpl::Shutdown() {
  ShutdownStack();
  LetEngineGo();
}

void SipImpl::ShutdownStack() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == RUNNING) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << "norv::impl::SipImpl::Shutdown: Initiating shutdown";
    // Set before the session is shut down, so that OnSessionShutDown sees STOPPING and breaks the
    // loop even if the session ends at once. The change also keeps a second call from shutting the
    // session down again.
    state_ = STOPPING;
    if (std::shared_ptr<SipSession> session = CurrentSession()) {
      try {
        session->Shutdown();
      } catch (const std::exception& e) {
        NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
            << "norv::impl::SipImpl::Shutdown: Caught exception from session->Shutdown(): " << e.what();
      }
    } else if (hangup_cb_) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipImpl::Shutdown: SipImpl::Shutdown() - Shutdown was called before a state change "
             "triggered the hangup callback!";
      try {
        hangup_cb_(SsVoip::SIP_SHUT_DOWN, "SipImpl::Shutdown() - Shutdown was called.", SsVoip::TERMINATED);
      } catch (const std::exception& e) {
        NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
            << "norv::impl::SipImpl::Shutdown: SipImpl::Shutdown() - Caught exception from hangup_cb_"
            << e.what();
      }
      hangup_cb_ = nullptr;
    }
  }
  if (state_ != RUNNING) {
    std::lock_guard<std::mutex> releaseLock(release_mutex_);
    // Set even when a session keeps the loop running, so that a call left behind later can still
    // give up its engine.
    engine_done_ = true;
  }
  switch (state_) {
    case STOPPING:
      // The session needs the running loop to finish its signalling; OnSessionShutDown breaks the
      // loop when it has.
      if (CurrentSession() && !session_done_) {
        NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
            << "norv::impl::SipImpl::Shutdown: Cannot shutdown yet. I still have a session instance";
        return;
      }
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << "norv::impl::SipImpl::Shutdown: Terminating event loop";
      BreakLoop(root_.get());
      break;
    case IDLE:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << "norv::impl::SipImpl::Shutdown: Terminating before event loop";
      // RunEventLoop finds a state other than IDLE and returns before making a root.
      state_ = STOPPING;
      SetCurrentSession(nullptr);
      break;
    default:
      break;
  }
}

// Holds mutex_ throughout, so a shutdown happens wholly before or wholly after the session is
// made. Only one unfinished session is allowed, but one marked done does not block the next even
// if its object still exists. The caller owns the result.
std::shared_ptr<SipSession> SipImpl::CreateSipSession(const std::string& hint, bool sip_over_transport_lib) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CurrentSession() && !session_done_) NORV_THROW(VoipEngineSip, "I already have a session instance");
  // A session made while the loop ends would post its set-up to a loop that
  // no longer takes it, and that loop waits for this lock to finish.
  if (state_ != RUNNING) NORV_THROW(VoipEngineSip, "The SIP stack is shutting down");
  // Copied under its lock and called outside it, so replacing the maker does not have to wait for
  // a session being made.
  SessionMaker maker;
  {
    std::lock_guard<std::mutex> makerLock(g_makerMutex);
    maker = InstalledSessionMaker();
  }
  std::shared_ptr<VoipEngineRtp> rtp;
  {
    std::lock_guard<std::mutex> releaseLock(release_mutex_);
    // A reference of its own keeps the engine alive through the set-up even if LetEngineGo moves
    // rtp_ out meanwhile.
    rtp = rtp_;
  }
  if (!rtp) NORV_THROW(VoipEngineSip, "No media engine");
  // An installed maker replaces the whole set-up below, including the media session.
  if (maker) {
    std::shared_ptr<SipSession> session = maker(*this, *rtp, hint, sip_over_transport_lib);
    SetCurrentSession(session);
    return session;
  }
  auto session = std::make_shared<SipSessionImpl>(*this, hint, sip_over_transport_lib);
  // The session becomes current only after its media session exists; if this throws, the previous
  // session entry stays as it was.
  session->SetRtpSession(
      rtp->CreateSession(session, session->GetRtpLocalIp(), session->GetRtpPort(), session->GetRtcpPort()));
  SetCurrentSession(session);
  return session;
}

// Called when a session's agent has ended. It takes session_mutex_ but not mutex_, which
// ShutdownStack holds while it shuts the session down.
void SipImpl::OnSessionShutDown(const std::function<bool(const SipSession&)>& ownsAgent) {
  std::shared_ptr<SipSession> current;
  {
    // Checked and written under the lock that makes a new session current,
    // so an earlier agent's end cannot mark the new session as done.
    std::lock_guard<std::mutex> lock(session_mutex_);
    current = session_.lock();
    // An empty ownsAgent accepts the current session as the one that ended. If the session is
    // already gone, the done mark is set all the same.
    if (current && ownsAgent && !ownsAgent(*current)) return;
    // Written before the state is read, as Shutdown writes the state before
    // it reads this: one of the two sees the other and ends the loop.
    session_done_ = true;
  }
  if (state_ == STOPPING) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << "norv::impl::SipImpl::Shutdown: Terminating event loop";
    BreakLoop(root_ptr_);
  }
}

// Null removes the pause.
void SipImpl::SetPostingPause(void (*pause)()) { g_postingPause = pause; }

// An empty maker brings back the built-in SipSessionImpl.
void SipImpl::SetSessionMaker(SessionMaker maker) {
  std::lock_guard<std::mutex> lock(g_makerMutex);
  InstalledSessionMaker() = std::move(maker);
}

// Holds up the calling thread for each incoming INVITE: a setting of 200 delays it by 200 ms.
// Other methods, a null method and a delay of zero or less pass straight through.
void SipImpl::OnRequestCb(const char* method) {
  NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
      << "norv::impl::SipImpl::OnRequestCb: Called with " << (method != nullptr ? method : "__NULL__");
  if (method == nullptr || std::strcmp(method, "INVITE") != 0) return;
  const int32_t delay = VoipEngineConfig::Instance().Get(&VoipEngineSettings::remote_reinvite_delay_ms_);
  if (delay <= 0) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::OnRequestCb: I will take a little INVITE nap. " << delay << " ms to be exact.";
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::OnRequestCb: I woke up from my INVITE nap.";
}

void SipImpl::OnTportHupEvent(SipImpl* self) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::OnTportHupEvent: Reieived HUP-event from Sofia SIP transport layer";
  if (self == nullptr) return;
  std::shared_ptr<SipSession> session = self->CurrentSession();
  // Recovery is left out when the call is not active, and also while an INVITE is pending.
  if (session && session->IsActive() && !session->IsInvitePending()) session->RecoverFromTransportHangup();
}

void SipImpl::SofiaLogProxy(void*, unsigned level, const char* format, va_list arguments) {
  const int programLevel = ProgramLevel(level);
  // Checked before formatting, so messages the log would discard cost little.
  if (!IsLogEnabled(programLevel, norv::log::GENERAL)) return;
  char text[4096];
  va_list copy;
  // Formatting consumes an argument list, so it works on a copy and the library's own list stays
  // usable.
  va_copy(copy, arguments);
  const int written = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (written < 0) return;
  // Measured from the text because written counts the uncut message: for 5000 characters written
  // is 5000, while the buffer holds 4095 and the terminator.
  std::size_t length = std::strlen(text);
  // A lone line end becomes empty here. After "abc", a following "\n" is dropped below, but a
  // second "\n" in a row is logged as an empty line.
  if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  const bool empty = length == 0;
  // An empty message right after a text is the library's line end: dropped.
  const bool lastEmpty = g_lastLogEmpty.exchange(empty);
  if (empty && !lastEmpty) return;
  // The library logs whole SIP messages and its digest steps: their
  // credentials never reach the log.
  NORV_LOG(programLevel, norv::log::GENERAL) << "SOFIA: " << http_client::RedactCredentials(MaskDigestSteps(text));
}

std::ostream& SipImpl::NuaEventName(std::ostream& out, int event) {
  static const char* const kNames[] = {"nua_i_none",
                                       "nua_i_error",
                                       "nua_i_invite",
                                       "nua_i_cancel",
                                       "nua_i_ack",
                                       "nua_i_fork",
                                       "nua_i_active",
                                       "nua_i_terminated",
                                       "nua_i_state",
                                       "nua_i_outbound",
                                       "nua_i_bye",
                                       "nua_i_options",
                                       "nua_i_refer",
                                       "nua_i_publish",
                                       "nua_i_prack",
                                       "nua_i_info",
                                       "nua_i_update",
                                       "nua_i_message",
                                       "nua_i_chat",
                                       "nua_i_subscribe",
                                       "nua_i_subscription",
                                       "nua_i_notify",
                                       "nua_i_method",
                                       "nua_i_media_error",
                                       "nua_r_set_params",
                                       "nua_r_get_params",
                                       "nua_r_shutdown",
                                       "nua_r_notifier",
                                       "nua_r_terminate",
                                       "nua_r_authorize",
                                       "nua_r_register",
                                       "nua_r_unregister",
                                       "nua_r_invite",
                                       "nua_r_cancel",
                                       "nua_r_bye",
                                       "nua_r_options",
                                       "nua_r_refer",
                                       "nua_r_publish",
                                       "nua_r_unpublish",
                                       "nua_r_info",
                                       "nua_r_prack",
                                       "nua_r_update",
                                       "nua_r_message",
                                       "nua_r_chat",
                                       "nua_r_subscribe",
                                       "nua_r_unsubscribe",
                                       "nua_r_notify",
                                       "nua_r_method",
                                       "nua_r_authenticate",
                                       "nua_r_redirect",
                                       "nua_r_destroy",
                                       "nua_r_respond",
                                       "nua_r_nit_respond",
                                       "nua_r_ack",
                                       "nua_i_network_changed",
                                       "nua_i_register"};
  // The table begins at -1, so event 1 reads entry 2, "nua_i_invite". Its order must match the
  // library's enumeration, since a missing entry would shift all names after it.
  return WriteName(out, kNames, -1, event);
}

std::ostream& SipImpl::SipMethodName(std::ostream& out, int method) {
  static const char* const kNames[] = {
      "sip_method_invalid",   "sip_method_unknown", "sip_method_invite",  "sip_method_ack",
      "sip_method_cancel",    "sip_method_bye",     "sip_method_options", "sip_method_register",
      "sip_method_info",      "sip_method_prack",   "sip_method_update",  "sip_method_message",
      "sip_method_subscribe", "sip_method_notify",  "sip_method_refer",   "sip_method_publish"};
  // Also begins at -1: method 1 gives "sip_method_invite".
  return WriteName(out, kNames, -1, method);
}

std::ostream& SipImpl::NuaCallStateName(std::ostream& out, int state) {
  static const char* const kNames[] = {
      "nua_callstate_init",        "nua_callstate_authenticating", "nua_callstate_calling",
      "nua_callstate_proceeding",  "nua_callstate_completing",     "nua_callstate_received",
      "nua_callstate_early",       "nua_callstate_completed",      "nua_callstate_ready",
      "nua_callstate_terminating", "nua_callstate_terminated"};
  // This table begins at 0, so state 8 gives "nua_callstate_ready".
  return WriteName(out, kNames, 0, state);
}

// The modes work as bits: send is 1, receive is 2 and both together are 3. Any other value,
// negative ones included, gives "none".
const char* SipImpl::SdpModeName(int mode) {
  static const char* const kNames[] = {"inactive", "sendonly", "recvonly", "sendrecv"};
  return mode >= 0 && mode <= 3 ? kNames[mode] : "none";
}

}  // namespace norv::impl
