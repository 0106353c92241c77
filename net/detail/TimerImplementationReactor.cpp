#include "net/detail/TimerImplementationReactor.h"

#include <ace/Reactor.h>

#include <exception>

#include "net/ITimeoutHandler.h"
#include "net/detail/NetLog.h"
#include "net/detail/ReactorLoop.h"

namespace transport::detail {

TimerImplementationReactor::TimerImplementationReactor() {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

std::shared_ptr<ITimerImplementation> TimerImplementationReactor::Make() {
  auto* timer = new TimerImplementationReactor;
  return std::shared_ptr<ITimerImplementation>(timer,
                                               [timer](ITimerImplementation*) { timer->remove_reference(); });
}

long TimerImplementationReactor::Schedule(const ACE_Time_Value* delay,
                                          const std::weak_ptr<ITimeoutHandler>* handler, bool periodic) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = *handler;
  }
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  if (reactor == nullptr) return -1;
  return reactor->schedule_timer(this, nullptr, *delay, periodic ? *delay : ACE_Time_Value::zero);
}

void TimerImplementationReactor::Cancel() {
  if (ACE_Reactor* reactor = ReactorLoop::Reactor()) reactor->cancel_timer(this, 1);
}

int TimerImplementationReactor::handle_timeout(const ACE_Time_Value& now, const void*) {
  std::shared_ptr<ITimeoutHandler> handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handler = handler_.lock();
  }
  if (!handler) return 0;
  // A throwing handler must not end the loop for everybody else.
  try {
    handler->HandleTimeout(now);
  } catch (const std::exception& e) {
    NET_LOGF(norv::log::ERROR, "TimerImplementationReactor %lx: timeout handler failed - %s", Id(this),
             e.what());
  } catch (...) {
    NET_LOGF(norv::log::ERROR, "TimerImplementationReactor %lx: timeout handler failed - unknown exception",
             Id(this));
  }
  return 0;
}

}  // namespace transport::detail
