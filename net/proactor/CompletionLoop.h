#pragma once
// The event loop of the proactor strategy: one process-wide asio io_context
// whose completions (reads, writes, accepts, connects, timers) all run on
// the I/O thread. Install, Run and End are called by the I/O thread's owner;
// Post, Dispatch, IsLoopThread and Context from any thread.

#include <functional>

namespace boost::asio {
class io_context;
}

namespace transport::detail {

class CompletionLoop {
 public:
  // The context every proactor object is made on; lives until the process
  // ends, so objects made on it never outlive it.
  static boost::asio::io_context& Context();
  // On the loop thread, before Run: marks the thread and readies the context
  // (an End that comes before Run then still ends it).
  static void Install();
  // Runs completions on the calling thread until End. Work that throws is
  // logged and contained.
  static int Run();
  static void End();
  static bool IsLoopThread();
  // Runs work on the loop thread, in posting order.
  static void Post(std::function<void()> work);
  // Runs work now when called on the loop thread, else posts it.
  static void Dispatch(std::function<void()> work);
  // Runs work on the loop thread and waits for it, unless called there or
  // while no loop runs (then runs it at once). False when the loop did not run it in time.
  static bool RunAndWait(std::function<void()> work);
};

}  // namespace transport::detail
