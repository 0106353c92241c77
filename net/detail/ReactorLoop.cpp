#include "net/detail/ReactorLoop.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "net/detail/MillisecondTimerHeap.h"
#include "net/detail/NetLog.h"

namespace transport::detail {

namespace {

std::atomic<std::thread::id> g_loopThread{};
// The installed reactor's timer queue; Install alone replaces it.
MillisecondTimerHeap* g_timers = nullptr;

// Wakes the loop through the reactor's notification pipe; one notification
// stands for every piece of work queued since the last drain.
class Poster : public ACE_Event_Handler {
 public:
  bool Post(std::function<void()> work) {
    bool notify = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      work_.push_back(std::move(work));
      if (!notified_) notified_ = notify = true;
    }
    if (!notify) return true;
    ACE_Reactor* reactor = ACE_Reactor::instance();
    if (reactor == nullptr || reactor->notify(this, ACE_Event_Handler::EXCEPT_MASK) == -1) {
      std::lock_guard<std::mutex> guard(mutex_);
      notified_ = false;  // let the next Post try again
      return false;
    }
    return true;
  }

  // A new reactor knows nothing of a wake-up sent to the one it replaced.
  void Rearm() {
    bool pending = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      notified_ = pending = !work_.empty();
    }
    if (pending && ACE_Reactor::instance()->notify(this, ACE_Event_Handler::EXCEPT_MASK) == -1) {
      std::lock_guard<std::mutex> guard(mutex_);
      notified_ = false;
    }
  }

  int handle_exception(ACE_HANDLE) override {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      work.swap(work_);
      notified_ = false;
    }
    for (auto& item : work) {
      try {
        item();
      } catch (const std::exception& e) {
        NET_LOGF(norv::log::ERROR, "ReactorLoop: posted work failed - %s", e.what());
      } catch (...) {
        NET_LOGF(norv::log::ERROR, "ReactorLoop: posted work failed - unknown exception");
      }
    }
    return 0;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool notified_ = false;
};

Poster& ThePoster() {
  static Poster* poster = new Poster;  // outlives every reactor
  return *poster;
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
    return static_cast<size_t>(limit.rlim_cur);
  }
  return 1024;
}

}  // namespace

bool ReactorLoop::Install() {
  // The reactor does not own a queue it was given: each goes with the
  // reactor it was made for.
  auto* timers = new (std::nothrow) MillisecondTimerHeap;
  if (timers == nullptr) {
    errno = ENOMEM;
    return false;
  }
  auto* impl = new (std::nothrow) ACE_Dev_Poll_Reactor(DescriptorLimit(), false, nullptr, timers);
  if (impl == nullptr) {
    delete timers;
    return false;
  }
  auto* reactor = new (std::nothrow) ACE_Reactor(impl, true);
  if (reactor == nullptr) {
    delete impl;
    delete timers;
    errno = ENOMEM;
    return false;
  }
  if (!reactor->initialized()) {
    delete reactor;
    delete timers;
    return false;
  }
  ACE_Reactor* old = ACE_Reactor::instance(reactor, true);
  if (old != nullptr) {
    old->close();
    delete old;
  }
  delete g_timers;
  g_timers = timers;
  ThePoster().Rearm();
  return true;
}

int ReactorLoop::Run() {
  struct LoopThreadMark {
    LoopThreadMark() { g_loopThread = std::this_thread::get_id(); }
    ~LoopThreadMark() { g_loopThread = std::thread::id(); }
  } mark;
  ThePoster();
  ACE_Reactor* reactor = ACE_Reactor::instance();
  for (;;) {
    const int result = reactor->run_reactor_event_loop();
    // A signal caught by a handler elsewhere in the process (a child's
    // SIGCHLD, say) interrupts the wait; that must not end every connection.
    if (result == -1 && errno == EINTR && !reactor->reactor_event_loop_done()) continue;
    return result;
  }
}

void ReactorLoop::End() { ACE_Reactor::instance()->end_reactor_event_loop(); }

bool ReactorLoop::IsLoopThread() { return g_loopThread.load() == std::this_thread::get_id(); }

bool ReactorLoop::Post(std::function<void()> work) { return ThePoster().Post(std::move(work)); }

void ReactorLoop::Dispatch(std::function<void()> work) {
  if (IsLoopThread()) {
    work();
  } else {
    Post(std::move(work));
  }
}

ACE_Reactor* ReactorLoop::Reactor() { return ACE_Reactor::instance(); }

}  // namespace transport::detail
