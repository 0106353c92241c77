#pragma once
// The VoIP engine's life cycle and the subsystem's task thread. One per
// process (Instance). It builds one engine at a time on its task thread, and
// only while no engine, SIP stack, SIP session, media engine or media session
// of the previous one lives: their constructors and destructors report to it
// through IncObject/DecObject with their own counter. It keeps a weak
// reference to the engine it made last. Tasks and timer tasks run one at a
// time on the task thread; one that throws is logged and the thread runs on.
// At process exit the queue is stopped and the thread joined before anything
// it uses goes; queued tasks are then dropped unrun.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace norv {
class SsVoip;
}

namespace norv::impl {

class VoipEngineMgr {
 public:
  // Tag of the errors "Instance creation already pending" and "No VoipEngine
  // instance".
  struct AlreadyPending {};

  // Live objects of one class; changed only through IncObject/DecObject.
  class Counter {
    friend class VoipEngineMgr;
    int32_t value_ = 0;
  };

  using Completion = std::function<void(const std::shared_ptr<SsVoip>& engine)>;
  // Builds an engine on the task thread; may throw.
  using EngineMaker = std::function<std::shared_ptr<SsVoip>()>;
  using Task = std::function<void()>;

  // Throws std::system_error when its task thread cannot be started; a
  // later call tries again.
  static VoipEngineMgr& Instance();
  // The audio controller's way to an engine: the blocking CreateVoipEngine.
  static std::shared_ptr<SsVoip> CreateVoipEngineAsync();

  ~VoipEngineMgr();
  VoipEngineMgr(const VoipEngineMgr&) = delete;
  VoipEngineMgr& operator=(const VoipEngineMgr&) = delete;

  // Queues a creation and blocks until it has run; never empty. Throws
  // ExceptionBase<AlreadyPending> when a creation is queued already and
  // ExceptionBase<VoipEngineMgr> when the engine could not be built. Must not
  // be called on the task thread.
  std::shared_ptr<SsVoip> CreateVoipEngine();
  // Queues a creation whose engine (empty after a failure) goes to completion
  // on the task thread; throws ExceptionBase<AlreadyPending> when one is
  // queued already.
  void CreateVoipEngine(Completion completion);
  // The engine made last; throws ExceptionBase<AlreadyPending> "No VoipEngine
  // instance" when there is none or it is gone.
  std::shared_ptr<SsVoip> GetCurrentVoipEngine();

  void IncObject(Counter& counter);
  // A queued creation is tried again after every decrement.
  void DecObject(Counter& counter);
  int32_t Count(const Counter& counter) const;

  // Runs the task later on the task thread, never inside the call.
  void PostTask(Task task);
  // Returns once every task posted before the call has run; at once on the
  // task thread itself.
  void WaitForPostedTasks();
  // Runs the task on the task thread once the delay has passed; it cannot
  // be cancelled.
  void PostToTimer(Task task, uint32_t delayMs);

  // What CreateVoipEngine builds instead of a VoipEngine (tests); an empty
  // maker restores the VoipEngine.
  void SetEngineMaker(EngineMaker maker);

  Counter num_rtp_;
  Counter num_sip_;
  Counter num_rtp_sessions_;
  Counter num_sip_sessions_;
  Counter num_engines_;

 private:
  struct Queue;

  VoipEngineMgr();
  void TaskThreadMain();
  void CreatePendingInstance();

  mutable std::mutex mutex_;
  Completion pending_cb_;
  std::weak_ptr<SsVoip> current_;
  EngineMaker engine_maker_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace norv::impl
