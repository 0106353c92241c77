#pragma once
// The pipeline's event loop, for the transport's sources only: an
// io_context that, once its worker has left it for good, takes no more work
// and destroys what it still holds. Objects of the transport hold the
// io_context and its queued handlers hold them: left in it, they would keep
// each other for ever.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <thread>
#include <utility>

namespace norv::transport::impl {

class PipelineLoop : public boost::asio::io_context {
 public:
  PipelineLoop() : boost::asio::io_context(1) { boost::asio::use_service<Mark>(*this).loop = this; }

  // The pipeline loop that io is, or null for any other io_context.
  static PipelineLoop* Of(boost::asio::io_context& io) { return boost::asio::use_service<Mark>(io).loop; }

  // Runs start, which hands work to the loop (a post, a timer's wait),
  // unless the loop is closed; false then. A hand-over and the close never
  // overlap: once the close has begun nothing more enters.
  template <class Start>
  bool Enter(Start&& start) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    std::forward<Start>(start)();
    return true;
  }

  // Queues f; once the loop is closed f is destroyed by the caller, unrun.
  template <class F>
  void Post(F&& f) {
    Enter([&] { boost::asio::post(*this, std::forward<F>(f)); });
  }

  // Runs f at once on the worker inside the loop, without the gate's lock
  // (f may hand over again; the loop cannot close meanwhile), else as Post.
  template <class F>
  void Dispatch(F&& f) {
    if (get_executor().running_in_this_thread()) {
      boost::asio::dispatch(*this, std::forward<F>(f));
      return;
    }
    Post(std::forward<F>(f));
  }

  // Called by the worker once it has left the loop for good: refuses every
  // later hand-over, then destroys, unrun, what is queued (functions,
  // socket completions, pending reads and writes, timers). Destructors that
  // run meanwhile may hand over again: that is refused without a lock held.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      closer_ = std::this_thread::get_id();
    }
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }

  // True once nothing runs on the loop or touches what it holds any more:
  // its close is over, or the caller is the worker in the middle of it.
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_ || (closed_ && closer_ == std::this_thread::get_id());
  }

 private:
  // A service that any io_context asked about gets (io_context has no
  // virtual member, so its type cannot be asked at run time); in a
  // pipeline's loop it names the loop.
  class Mark : public boost::asio::execution_context::service {
   public:
    inline static boost::asio::execution_context::id id;
    explicit Mark(boost::asio::execution_context& context) : service(context) {}
    PipelineLoop* loop = nullptr;  // set before the loop is shared

   private:
    void shutdown() override {}
  };

  std::mutex mutex_;  // guards the three below and every hand-over
  bool closed_ = false;
  std::thread::id closer_;
  bool ended_ = false;
};

// For code that holds an io_context only: work for a pipeline's loop goes
// through its gate, work for any other io_context straight to it.
template <class F>
void PostTo(boost::asio::io_context& io, F&& f) {
  if (auto* loop = PipelineLoop::Of(io)) {
    loop->Post(std::forward<F>(f));
  } else {
    boost::asio::post(io, std::forward<F>(f));
  }
}

template <class F>
void DispatchTo(boost::asio::io_context& io, F&& f) {
  if (auto* loop = PipelineLoop::Of(io)) {
    loop->Dispatch(std::forward<F>(f));
  } else {
    boost::asio::dispatch(io, std::forward<F>(f));
  }
}

// Whether what lives on io may be touched from this thread because nothing
// runs there any more: a pipeline's loop once it has ended (a stopped one
// may still be running its last function, or destroying what it held), any
// other io_context once it is stopped.
inline bool HasEnded(boost::asio::io_context& io) {
  if (auto* loop = PipelineLoop::Of(io)) return loop->Ended();
  return io.stopped();
}

}  // namespace norv::transport::impl
