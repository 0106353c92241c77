#pragma once
// A timer of the reactor strategy. Shared between its Timer and the
// reactor's timer queue through ACE's reference count, so an expiry that is
// being dispatched keeps it alive even when the Timer goes meanwhile. A
// one-shot deadline moved later leaves the queue's entry where it is
// (TimerDeadline): the entry wakes, finds the deadline moved and re-sleeps.

#include <ace/Event_Handler.h>

#include <memory>
#include <mutex>

#include "net/ITimerImplementation.h"
#include "net/TimerDeadline.h"

namespace transport::detail {

class TimerImplementationReactor : public ITimerImplementation, public ACE_Event_Handler {
 public:
  // The only way to make one: the pointer drops ACE's reference when it goes.
  static std::shared_ptr<ITimerImplementation> Make();

  long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler,
                bool periodic) override;
  bool Reschedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler) override;
  void Cancel() override;
  int handle_timeout(const ACE_Time_Value& now, const void*) override;

 private:
  TimerImplementationReactor();
  ~TimerImplementationReactor() override = default;

  std::mutex mutex_;  // the handler and the one-shot deadline: set on any thread
  std::weak_ptr<ITimeoutHandler> handler_;
  TimerDeadline deadline_;
  bool periodic_ = false;
};

}  // namespace transport::detail
