#include "transport/PipelineImpl.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "log/Log.h"
#include "platform/Thread.h"
#include "transport/detail/PipelineLoop.h"

namespace norv::transport::impl {

namespace {

// The highest priority a normal process's thread may take: nice -20 for
// this thread alone (a time-sharing priority, not a real-time class, so a
// busy worker cannot lock the rest of the system out).
bool RaiseCurrentThreadPriority(int& error) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(plat::thread::CurrentId()), -20) == 0) return true;
  error = errno;
  return false;
}

}  // namespace

struct PipelineImpl::WorkGuard {
  explicit WorkGuard(boost::asio::io_context& io) : guard(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

PipelineImpl::PipelineImpl() : io_(std::make_shared<PipelineLoop>()) {
  // Installed before the worker starts so that a Stop can never come first.
  work_ = std::make_unique<WorkGuard>(*io_);
  worker_ = std::thread(&PipelineImpl::Run, io_);
  workerId_ = worker_.get_id();
}

PipelineImpl::~PipelineImpl() {
  Stop();
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (worker_.joinable()) worker_.detach();  // only when destroyed on the worker
}

void PipelineImpl::Run(std::shared_ptr<PipelineLoop> loop) {
  plat::thread::SetCurrentName("Pipeline-worker");
  int error = 0;
  if (RaiseCurrentThreadPriority(error)) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::transport::impl::PipelineImpl::Run: Successfully set the thread-priority to "
           "THREAD_PRIORITY_TIME_CRITICAL";
  } else {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::transport::impl::PipelineImpl::Run: Failed to set the thread-priority to "
           "THREAD_PRIORITY_TIME_CRITICAL. Error="
        << error;
  }
  // A function that throws must not take the whole transport with it: the
  // loop is entered again until Stop ends it.
  for (;;) {
    try {
      loop->run();
      break;
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::transport::impl::PipelineImpl::Run: *** Caught exception from IO thread: " << e.what();
    } catch (...) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::transport::impl::PipelineImpl::Run: *** Caught UNKNOWN exception from IO thread: "
          << boost::current_exception_diagnostic_information();
    }
    if (loop->stopped()) break;
  }
  // Nothing runs on the loop any more: what it holds, and whatever is handed
  // to it from now on, is released rather than kept for as long as the
  // io_context lives. Done here, by the thread that alone ran the loop, so
  // that no handler runs meanwhile; Stop joins after it.
  loop->Close();
}

void PipelineImpl::Post(std::function<void()> f) { io_->Post(std::move(f)); }

void PipelineImpl::Dispatch(std::function<void()> f) { io_->Dispatch(std::move(f)); }

void PipelineImpl::PostDelayed(std::function<void()> f, unsigned int milliseconds) {
  std::weak_ptr<PipelineImpl> weak = weak_from_this();
  // A wait started after the close would sit in the loop for good.
  io_->Enter([&] {
    auto timer = std::make_shared<boost::asio::steady_timer>(*io_);
    timer->expires_after(std::chrono::milliseconds(milliseconds));
    timer->async_wait([weak, timer, f = std::move(f)](const boost::system::error_code& error) {
      const std::shared_ptr<PipelineImpl> self = weak.lock();
      if (!error && self && f) _CallCallback(f);
    });
  });
}

std::shared_ptr<boost::asio::io_context> PipelineImpl::GetIoService() {
  if (!io_) throw std::runtime_error("GetIoService failed. No io_service");
  return io_;
}

boost::asio::io_context& PipelineImpl::IoContext() { return *io_; }

void PipelineImpl::PostCallback(std::function<void()> f) {
  io_->Post([f = std::move(f)]() { _CallCallback(f); });
}

void PipelineImpl::DispatchCallback(std::function<void()> f) {
  io_->Dispatch([f = std::move(f)]() { _CallCallback(f); });
}

void PipelineImpl::_CallCallback(const std::function<void()>& f) {
  if (!f) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected exception from callback: "
           "call to empty boost::function";
    return;
  }
  try {
    f();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected exception from callback: "
        << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected, unknown exception from "
           "callback.";
  }
}

void PipelineImpl::Stop() {
  {
    std::lock_guard<std::mutex> lock(guardMutex_);
    work_.reset();
  }
  io_->stop();
  if (IsWorkerThread()) return;  // the worker leaves run() after the current function
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (worker_.joinable()) worker_.join();
}

bool PipelineImpl::IsWorkerThread() const { return std::this_thread::get_id() == workerId_; }

}  // namespace norv::transport::impl
