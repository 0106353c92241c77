#include "bosh/common/asio_thread_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "bosh/common/logger.h"
#include "bosh/common/work_keeper.h"
#include "platform/SystemFacts.h"

namespace bosh {

namespace {

// Handlers still queued when the pool goes own sessions, tunnels and HTTP
// connections; destroying one may queue another (a session tells its engine
// it is gone), and that one would otherwise be destroyed only after the
// socket service its connections close through. So the queues are emptied
// a few times over while every service still exists; each pass takes what
// the previous one's destructors queued.
class pool_context : public boost::asio::io_context {
 public:
  // Work that a pool thread queues (a strand hand-over, an operation's
  // completion) runs next on that thread instead of waking a sleeping one:
  // a session's steps follow each other anyway, and each such wake-up cost
  // more than the step it handed over. Sleeping threads still wake for
  // work posted from outside the pool.
  pool_context() : boost::asio::io_context(1) {}
  ~pool_context() {
    for (int pass = 0; pass < kPasses; ++pass) shutdown();
  }

 private:
  static constexpr int kPasses = 4;
};

}  // namespace

struct asio_thread_pool::impl {
  pool_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
};

namespace {
// The processors this process may run on, which a pinned run has fewer of
// than the machine.
int processor_count() {
  const int n = plat::sys::UsableProcessors();
  return n <= 0 ? 1 : n;
}
}  // namespace

asio_thread_pool::asio_thread_pool(int size)
    : size_(size == 0 ? processor_count() : size), impl_(std::make_unique<impl>()) {}

asio_thread_pool::~asio_thread_pool() {
  // A pool dropped while running must not leave joinable threads behind.
  stop();
  join();
}

void asio_thread_pool::start(bool caller_runs) {
  const int workers = caller_runs ? size_ - 1 : size_;
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  if (caller_runs) {
    run();
    join();
  }
}

void asio_thread_pool::stop() { impl_->io.stop(); }

void asio_thread_pool::join() {
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  threads_.clear();
  // A stopped loop is never run again: what waited for its completions
  // waits in vain.
  if (impl_->io.stopped() && running_ == 0) work_keeper::release_all(impl_->io);
}

boost::asio::io_context& asio_thread_pool::io_service() { return impl_->io; }

void asio_thread_pool::run() {
  ++running_;
  for (;;) {
    try {
      boost::system::error_code ec;
      impl_->io.run(ec);
      if (ec) throw boost::system::system_error(ec);
      BOSH_LOG(2, 3, "Thread Pool - clean exit");
      BOSH_LOG(2, 3, "Thread Pool exit");
      break;
    } catch (const std::exception& e) {
      BOSH_LOG(1, 0, "Thread Pool - exception: %1%", e.what());
    } catch (...) {
      BOSH_LOG(1, 0, "Thread Pool - exception.");
    }
  }
  --running_;
}

}  // namespace bosh
