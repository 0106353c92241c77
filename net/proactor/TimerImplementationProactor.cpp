#include "net/proactor/TimerImplementationProactor.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>

#include "net/ITimeoutHandler.h"
#include "net/detail/NetLog.h"
#include "net/proactor/CompletionLoop.h"

namespace transport::detail {

namespace {
std::atomic<long> nextId{1};

std::chrono::microseconds Microseconds(const ACE_Time_Value& delay) {
  return std::chrono::microseconds(delay.sec() * 1000000LL + delay.usec());
}
}  // namespace

struct TimerImplementationProactor::Wait {
  Wait() : timer(CompletionLoop::Context()) {}
  boost::asio::steady_timer timer;
  std::chrono::microseconds interval{0};  // periodic timers only
};

std::shared_ptr<ITimerImplementation> TimerImplementationProactor::Make() {
  return std::make_shared<TimerImplementationProactor>();
}

TimerImplementationProactor::TimerImplementationProactor() = default;
TimerImplementationProactor::~TimerImplementationProactor() = default;

long TimerImplementationProactor::Schedule(const ACE_Time_Value* delay,
                                           const std::weak_ptr<ITimeoutHandler>* handler, bool periodic) {
  const std::chrono::microseconds after = Microseconds(*delay);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = *handler;
  }
  if (after.count() < 0 || (periodic && after.count() == 0)) return -1;
  id_ = nextId++;
  periodic_ = periodic;
  if (!periodic) {
    ArmOneShot(TimerDeadline::Clock::now() + after);
    return id_;
  }
  auto self = shared_from_this();
  CompletionLoop::Post([self, after] {
    if (self->cancelled_) return;
    self->wait_ = std::make_unique<Wait>();
    self->wait_->interval = after;
    self->wait_->timer.expires_after(after);
    self->Arm();
  });
  return id_;
}

bool TimerImplementationProactor::Reschedule(const ACE_Time_Value* delay,
                                             const std::weak_ptr<ITimeoutHandler>* handler) {
  const std::chrono::microseconds after = Microseconds(*delay);
  if (periodic_ || id_ == -1 || after.count() < 0) return false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = *handler;
  }
  ArmOneShot(TimerDeadline::Clock::now() + after);
  return true;
}

void TimerImplementationProactor::ArmOneShot(TimerDeadline::TimePoint due) {
  bool place = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    place = deadline_.Arm(due);
  }
  if (!place) return;
  // On the loop's own thread (a poll arming its next poll from its expiry)
  // the wait is moved at once: a post would cost the loop another pass and
  // a non-waiting poll of its descriptors before it sleeps.
  if (CompletionLoop::IsLoopThread()) {
    Place();
    return;
  }
  auto self = shared_from_this();
  CompletionLoop::Post([self] { self->Place(); });
}

// Moves the loop's wait to where the deadline wants it, or takes it away.
void TimerImplementationProactor::Place() {
  std::optional<TimerDeadline::TimePoint> at;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (deadline_.Armed()) {
      at = deadline_.Entry();
    } else {
      deadline_.EntryGone();
    }
  }
  if (!at) {
    if (wait_) wait_->timer.cancel();
    return;
  }
  if (!wait_) wait_ = std::make_unique<Wait>();
  wait_->timer.expires_at(*at);  // a wait still pending ends as aborted
  Arm();
}

void TimerImplementationProactor::Arm() {
  auto self = shared_from_this();
  wait_->timer.async_wait([self](const boost::system::error_code& error) {
    if (error) return;
    if (self->periodic_) {
      if (!self->cancelled_) self->Expired();
      return;
    }
    self->Woke();
  });
}

void TimerImplementationProactor::Woke() {
  TimerDeadline::TimePoint until;
  TimerDeadline::Wake wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wake = deadline_.OnEntry(TimerDeadline::Clock::now(), &until);
  }
  if (wake == TimerDeadline::Wake::kFire) {
    Expired();
  } else if (wake == TimerDeadline::Wake::kSleep) {
    wait_->timer.expires_at(until);
    Arm();
  }
}

void TimerImplementationProactor::Expired() {
  std::shared_ptr<ITimeoutHandler> handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler = handler_.lock();
  }
  // A periodic timer whose handler has gone is not armed again.
  if (!handler) return;
  try {
    handler->HandleTimeout(ACE_OS::gettimeofday());
  } catch (const std::exception& e) {
    NET_LOGF(norv::log::ERROR, "TimerImplementationProactor %lx: timeout handler failed - %s", Id(this),
             e.what());
  } catch (...) {
    NET_LOGF(norv::log::ERROR, "TimerImplementationProactor %lx: timeout handler failed - unknown exception",
             Id(this));
  }
  if (periodic_ && !cancelled_) {
    wait_->timer.expires_at(wait_->timer.expiry() + wait_->interval);
    Arm();
  }
}

void TimerImplementationProactor::Cancel() {
  std::weak_ptr<TimerImplementationProactor> weak = weak_from_this();
  if (!periodic_) {
    bool waiting = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      waiting = deadline_.Disarm();
    }
    // A fired timer holds nothing on the loop: waking it is waste. A
    // waiting one holds this object until its wait is taken away.
    if (waiting) {
      CompletionLoop::Dispatch([weak] {
        if (auto self = weak.lock()) self->Place();
      });
    }
    return;
  }
  if (cancelled_.exchange(true)) return;
  CompletionLoop::Dispatch([weak] {
    if (auto self = weak.lock()) {
      if (self->wait_) self->wait_->timer.cancel();
    }
  });
}

}  // namespace transport::detail
