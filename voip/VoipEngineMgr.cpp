/*
 * Runs posted tasks one after another on a single background thread and uses that thread to build
 * VoIP engines one at a time. A creation request is stored as a pending callback, and a task is
 * posted that builds the engine only once every live-object counter is zero. Until then the
 * request stays stored, and each later decrement posts another attempt. One mutex guards the
 * counters, the pending callback, the engine maker and the weak reference to the current engine.
 * It is released before an engine is made or a callback runs, because those may call back into the
 * manager.
 */
#include "voip/VoipEngineMgr.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "log/Log.h"
#include "platform/Thread.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngine.h"
#include "voip/Waiter.h"

namespace norv::impl {

namespace {

// Cleared by the first construction; a second one is refused.
std::atomic<bool> g_firstManager{true};

// A task's error never leaves the task thread's loop.
void RunTask(const VoipEngineMgr::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::PostTask: Caught exception from task: " << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::PostTask: *** Caught UNKNOWN exception from task";
  }
}

// Ends a timer's wait on the task strand. An empty task takes the same exit as a failed wait, so
// that log line can show error value 0.
void OnPostToTimer(const VoipEngineMgr::Task& task, const boost::system::error_code& error) {
  if (error || !task) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::OnPostToTimer: Timer task cancelled. error=" << error.category().name()
        << ":" << error.value();
    return;
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::OnPostToTimer: Executing timer task";
  try {
    task();
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::OnPostToTimer: Done excuting timer task";
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::OnPostToTimer: Caucht exception from timer task: " << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::OnPostToTimer: *** Caucht UNKNOWN exception from timer task";
  }
}

bool AllZero(std::initializer_list<int32_t> counts) {
  for (int32_t count : counts) {
    if (count != 0) return false;
  }
  return true;
}

}  // namespace

// Members are built in this order: the strand and the work guard both need io to exist already.
// The strand keeps posted tasks and timer tasks from overlapping.
struct VoipEngineMgr::Queue {
  boost::asio::io_context io;
  boost::asio::strand<boost::asio::io_context::executor_type> strand{io.get_executor()};
  // Made before the thread starts, so the loop cannot end before the first
  // task arrives.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(io)};
  std::thread thread;
};

VoipEngineMgr& VoipEngineMgr::Instance() {
  // If the constructor throws, the static counts as not yet made and the next call constructs it
  // again. Its destructor runs at process exit and ends the task thread.
  static VoipEngineMgr instance;
  return instance;
}

// Blocks in spite of its name, and throws when no engine could be made.
std::shared_ptr<SsVoip> VoipEngineMgr::CreateVoipEngineAsync() { return Instance().CreateVoipEngine(); }

VoipEngineMgr::VoipEngineMgr() : queue_(std::make_unique<Queue>()) {
  bool first = true;
  if (!g_firstManager.compare_exchange_strong(first, false)) {
    NORV_THROW(VoipEngineMgr, "VoipEngineMgr can only be instatiated once!");
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::VoipEngineMgr: Starting task-sequencer therad";
  try {
    queue_->thread = std::thread([this] { TaskThreadMain(); });
  } catch (const std::system_error& e) {
    // Not made after all: the next Instance tries again, or VoIP would stay
    // refused for the rest of the process.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::VoipEngineMgr: Cannot start the task thread: " << e.what();
    g_firstManager = true;
    throw;
  }
}

VoipEngineMgr::~VoipEngineMgr() {
  // Stopped and joined before the queue goes: the thread must never run a
  // destroyed queue. Handlers still queued are destroyed unrun with it.
  queue_->work.reset();
  queue_->io.stop();
  if (queue_->thread.joinable()) {
    // A thread that joins itself gets an exception, and destroying a std::thread that is still
    // joinable ends the process, so here it is detached.
    if (queue_->thread.get_id() == std::this_thread::get_id()) {
      queue_->thread.detach();
    } else {
      queue_->thread.join();
    }
  }
}

void VoipEngineMgr::TaskThreadMain() {
  plat::thread::SetCurrentName("voip-tasks");
  for (;;) {
    // After a handler throws, run() may be called again without a restart, so the loop carries on
    // with the remaining handlers. A normal return means the queue was stopped or has no work
    // left, and the thread ends.
    try {
      queue_->io.run();
      return;
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::VoipEngineMgr::TaskThreadMain: Caught exception from the task loop: " << e.what();
    }
  }
}

// Must not be called on the task thread: the completion that releases the waiter runs there, so
// the wait would never end. It also lasts as long as objects of an earlier engine are still
// counted.
std::shared_ptr<SsVoip> VoipEngineMgr::CreateVoipEngine() {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::CreateVoipEngine: Preparing to create the VoipEngine";
  // Shared with the completion, which may still be on its way out of the
  // task thread when this call returns.
  auto waiter = std::make_shared<Waiter>(true);
  auto result = std::make_shared<std::shared_ptr<SsVoip>>();
  CreateVoipEngine([waiter, result](const std::shared_ptr<SsVoip>& engine) {
    *result = engine;
    // Released only after the result is stored, since the waiting thread reads it straight after
    // Wait.
    waiter->Release();
  });
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::CreateVoipEngine: Waiting for VoiceEngine to be instatiated";
  waiter->Wait();
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::CreateVoipEngine: Done waiting for VoipEngine";
  if (*result) return *result;
  NORV_THROW(VoipEngineMgr, "Failed to instatiate VoipEngine");
}

void VoipEngineMgr::CreateVoipEngine(Completion completion) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One request at a time: a second is refused, not queued, and its completion is never called.
    // The slot is free again once CreatePendingInstance takes the callback, before the engine is
    // built.
    if (pending_cb_) {
      refused = true;
    } else {
      pending_cb_ = std::move(completion);
    }
  }
  if (refused) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << "norv::impl::VoipEngineMgr::CreateVoipEngine: A "
                                                      "VoipEngibe instance creation is already queued up!";
    NORV_THROW(AlreadyPending, "Instance creation already pending");
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::CreateVoipEngine: Schenduling creation of new voip engine";
  PostTask([this] { CreatePendingInstance(); });
}

void VoipEngineMgr::CreatePendingInstance() {
  Completion completion;
  EngineMaker maker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool none = AllZero({num_rtp_.value_, num_sip_.value_, num_rtp_sessions_.value_,
                               num_sip_sessions_.value_, num_engines_.value_});
    // With one engine still counted, this returns and keeps the callback; the decrement to 0 posts
    // this method again. Surplus attempts find the callback gone and do nothing, so one request
    // yields one engine.
    if (!none || !pending_cb_) return;
    completion = std::move(pending_cb_);
    // A moved-from callback has no guaranteed state, and its emptiness is what marks the slot as
    // free.
    pending_cb_ = nullptr;
    maker = engine_maker_;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::CreatePendingInstance: Creating new VoipEngine instance";
  std::shared_ptr<SsVoip> engine;
  try {
    engine = maker ? maker() : std::make_shared<VoipEngine>();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::CreatePendingInstance: Caught exception from VoipEngine instatiation: "
        << e.what();
    engine.reset();
  } catch (...) {
    // Whatever was thrown, the creator must still be answered.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::CreatePendingInstance: Caught exception from VoipEngine instatiation: "
        << "unknown exception";
    engine.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the completion runs, so the completion can already use GetCurrentVoipEngine. The
    // reference is weak: the engine lives only as long as others hold it. A failed creation clears
    // it.
    current_ = engine;
  }
  try {
    // Receives null when creation failed, which the blocking overload turns into an exception.
    completion(engine);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngineMgr::CreatePendingInstance: Caught exception from callback: " << e.what();
  }
}

std::shared_ptr<SsVoip> VoipEngineMgr::GetCurrentVoipEngine() {
  std::shared_ptr<SsVoip> engine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine = current_.lock();
  }
  // Carries the same tag as a refused creation, so a handler for that tag catches both cases.
  if (!engine) NORV_THROW(AlreadyPending, "No VoipEngine instance");
  return engine;
}

void VoipEngineMgr::IncObject(Counter& counter) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counter.value_;
}

// The count and the pending flag are handled under one lock, so a request stored before the last
// decrement is noticed here, and one stored after it finds the zero count through its own task.
void VoipEngineMgr::DecObject(Counter& counter) {
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --counter.value_;
    pending = static_cast<bool>(pending_cb_);
  }
  if (!pending) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngineMgr::DecObject: Schenduling creation of bnew voip engine";
  PostTask([this] { CreatePendingInstance(); });
}

int32_t VoipEngineMgr::Count(const Counter& counter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter.value_;
}

// Never runs the task inside this call, even on the task thread. Tasks run in the order they were
// posted.
void VoipEngineMgr::PostTask(Task task) {
  boost::asio::post(queue_->strand, [task = std::move(task)] { RunTask(task); });
}

void VoipEngineMgr::WaitForPostedTasks() {
  // Waiting on the task thread would block the very task that releases the waiter, so there it
  // returns at once with later tasks still queued. Timer tasks not yet due are not waited for
  // elsewhere either.
  if (queue_->strand.running_in_this_thread()) return;
  auto waiter = std::make_shared<Waiter>(true);
  PostTask([waiter] { waiter->Release(); });
  waiter->Wait();
}

// The delay is a minimum: a due task still waits its turn on the strand. Nothing is returned to
// cancel it with.
void VoipEngineMgr::PostToTimer(Task task, uint32_t delayMs) {
  auto timer = std::make_shared<boost::asio::steady_timer>(queue_->io, std::chrono::milliseconds(delayMs));
  // The pending wait alone keeps the timer alive.
  timer->async_wait(boost::asio::bind_executor(
      queue_->strand, [task = std::move(task), timer](const boost::system::error_code& error) {
        OnPostToTimer(task, error);
      }));
}

// Applies from the next creation that has not yet copied the maker; an empty maker brings back the
// built-in VoipEngine.
void VoipEngineMgr::SetEngineMaker(EngineMaker maker) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_maker_ = std::move(maker);
}

}  // namespace norv::impl
