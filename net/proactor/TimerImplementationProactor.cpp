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
}

struct TimerImplementationProactor::Wait {
  Wait() : timer(CompletionLoop::Context()) {}
  boost::asio::steady_timer timer;
  std::chrono::microseconds interval{0};  // zero: one-shot
};

std::shared_ptr<ITimerImplementation> TimerImplementationProactor::Make() {
  return std::make_shared<TimerImplementationProactor>();
}

TimerImplementationProactor::TimerImplementationProactor() = default;
TimerImplementationProactor::~TimerImplementationProactor() = default;

long TimerImplementationProactor::Schedule(const ACE_Time_Value* delay,
                                           const std::weak_ptr<ITimeoutHandler>* handler, bool periodic) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = *handler;
  }
  const std::chrono::microseconds after(delay->sec() * 1000000LL + delay->usec());
  if (after.count() < 0 || (periodic && after.count() == 0)) return -1;
  id_ = nextId++;
  done_ = false;
  auto self = shared_from_this();
  CompletionLoop::Post([self, after, periodic] {
    if (self->cancelled_) return;
    self->wait_ = std::make_unique<Wait>();
    self->wait_->interval = periodic ? after : std::chrono::microseconds(0);
    self->wait_->timer.expires_after(after);
    self->Arm();
  });
  return id_;
}

void TimerImplementationProactor::Arm() {
  auto self = shared_from_this();
  wait_->timer.async_wait([self](const boost::system::error_code& error) {
    if (self->wait_->interval.count() == 0) self->done_ = true;
    if (error || self->cancelled_) return;
    self->Expired();
  });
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
  if (wait_->interval.count() > 0 && !cancelled_) {
    wait_->timer.expires_at(wait_->timer.expiry() + wait_->interval);
    Arm();
  }
}

void TimerImplementationProactor::Cancel() {
  // A fired one-shot timer holds nothing on the loop: waking it is waste.
  if (cancelled_.exchange(true) || done_) return;
  // The armed wait holds this object; cancelling on the loop releases it.
  std::weak_ptr<TimerImplementationProactor> weak = weak_from_this();
  CompletionLoop::Dispatch([weak] {
    if (auto self = weak.lock()) {
      if (self->wait_) self->wait_->timer.cancel();
    }
  });
}

}  // namespace transport::detail
