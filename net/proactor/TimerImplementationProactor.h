#pragma once
// A timer of the proactor strategy: a steady timer of the completion loop,
// armed and cancelled on the loop thread. An armed expiry keeps the
// implementation alive, so it may outlive its Timer until it fires or is
// cancelled. Schedule, Reschedule and Cancel may be called from any thread;
// a one-shot deadline moved later does not wake the loop (TimerDeadline).

#include <atomic>
#include <memory>
#include <mutex>

#include "net/ITimerImplementation.h"
#include "net/TimerDeadline.h"

namespace transport::detail {

class TimerImplementationProactor : public ITimerImplementation,
                                    public std::enable_shared_from_this<TimerImplementationProactor> {
 public:
  static std::shared_ptr<ITimerImplementation> Make();

  TimerImplementationProactor();
  ~TimerImplementationProactor() override;

  long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler,
                bool periodic) override;
  bool Reschedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler) override;
  void Cancel() override;

 private:
  struct Wait;

  void ArmOneShot(TimerDeadline::TimePoint due);
  void Place();
  void Arm();
  void Woke();
  void Expired();

  std::mutex mutex_;  // the handler and the one-shot deadline: set on any thread
  std::weak_ptr<ITimeoutHandler> handler_;
  TimerDeadline deadline_;
  std::atomic<bool> periodic_{false};
  // Periodic timers only: cancelled, and never armed again.
  std::atomic<bool> cancelled_{false};
  long id_ = -1;
  // Loop thread only:
  std::unique_ptr<Wait> wait_;
};

}  // namespace transport::detail
