#pragma once
// The event loop of the reactor strategy: ACE's epoll reactor installed as
// the process-wide reactor, and a way to run work on the loop's thread.
// Install, Run and End are called by the I/O thread's owner; Post and
// IsLoopThread from any thread.

#include <functional>

class ACE_Reactor;

namespace transport::detail {

class ReactorLoop {
 public:
  // Makes a fresh epoll reactor sized to the process's descriptor limit the
  // process-wide reactor (replacing any earlier one). False when it can't
  // be made or opened.
  static bool Install();
  // Runs the reactor's event loop on the calling thread until End.
  static int Run();
  static void End();
  static bool IsLoopThread();
  // Runs work on the loop thread, in posting order. Work that throws is
  // logged and contained. False when the loop can't be woken.
  static bool Post(std::function<void()> work);
  // Runs work now when called on the loop thread, else posts it.
  static void Dispatch(std::function<void()> work);
  static ACE_Reactor* Reactor();
};

}  // namespace transport::detail
