#include "utilities/GenericTimer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/LogFunctions.h"

namespace norv_timer {

// Shared with the thread, so that a timer stopped by its own callback can
// be destroyed while that callback is still unwinding.
struct generic_timer::Core : std::enable_shared_from_this<Core> {
  Core(Callback cb, int period) : timer(io), work(io.get_executor()), period(period), callback(std::move(cb)) {}

  void Arm() {
    timer.cancel();
    if (period.load() < 1) {
      period.store(-1);
      return;
    }
    Wait();
  }
  void Wait() {
    timer.expires_after(std::chrono::milliseconds(period.load()));
    std::weak_ptr<Core> weak = shared_from_this();
    timer.async_wait([weak](const boost::system::error_code& error) {
      if (std::shared_ptr<Core> self = weak.lock()) self->OnExpiry(error);
    });
  }
  void OnExpiry(const boost::system::error_code& error) {
    if (error || period.load() < 1 || io.stopped()) return;
    callback();
    if (io.stopped()) return;
    Wait();
  }

  boost::asio::io_context io;
  boost::asio::steady_timer timer;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::atomic<int> period;
  Callback callback;
};

generic_timer::generic_timer(Callback callback, int periodMilliseconds)
    : core_(std::make_shared<Core>(std::move(callback), periodMilliseconds)) {
  thread_ = std::thread([core = core_] { core->io.run(); });
  LogDebug("generic_timer created with %d millisec timeout", periodMilliseconds);
}

generic_timer::~generic_timer() { Stop(); }

void generic_timer::Start() {
  std::weak_ptr<Core> weak = core_;
  boost::asio::post(core_->io, [weak] {
    if (std::shared_ptr<Core> core = weak.lock()) core->Arm();
  });
}

void generic_timer::Stop() {
  if (!thread_.joinable()) return;
  LogDebug("generic_timer stopping");
  core_->io.stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Joining here would wait for this very callback; the thread ends on its
    // own once the callback returns, and keeps the core until then.
    thread_.detach();
  } else {
    thread_.join();
  }
  LogDebug("generic_timer stopped");
}

int generic_timer::Period() const { return core_->period.load(); }

}  // namespace norv_timer
