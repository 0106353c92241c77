#pragma once
// A timer of the proactor strategy: a steady timer of the completion loop,
// armed and cancelled on the loop thread. An armed expiry keeps the
// implementation alive, so it may outlive its Timer until it fires or is
// cancelled. Schedule and Cancel may be called from any thread.

#include <atomic>
#include <memory>
#include <mutex>

#include "net/ITimerImplementation.h"

namespace transport::detail {

class TimerImplementationProactor : public ITimerImplementation,
                                    public std::enable_shared_from_this<TimerImplementationProactor> {
 public:
  static std::shared_ptr<ITimerImplementation> Make();

  TimerImplementationProactor();
  ~TimerImplementationProactor() override;

  long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler,
                bool periodic) override;
  void Cancel() override;

 private:
  struct Wait;

  void Arm();
  void Expired();

  std::mutex mutex_;  // the handler: stored by Schedule on any thread
  std::weak_ptr<ITimeoutHandler> handler_;
  std::atomic<bool> cancelled_{false};
  // A one-shot wait that has completed: a cancel has nothing left to stop.
  std::atomic<bool> done_{false};
  long id_ = -1;
  // Loop thread only:
  std::unique_ptr<Wait> wait_;
};

}  // namespace transport::detail
