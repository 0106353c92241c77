/*
 * Runs one event loop, reactor or completion based, on a thread of its own. The constructor starts
 * the thread and blocks on a promise, which svc fulfils just before it enters the loop or when it
 * leaves early, so a failed setup releases the constructor too. looping_ links the two threads:
 * svc raises it before the loop, and Stop swaps it to false, so End is called at most once per
 * run.
 */
#include "net/IOThread.h"

#include <exception>

#include "log/Log.h"
#include "net/Transport.h"
#include "net/detail/ReactorLoop.h"
#include "net/proactor/CompletionLoop.h"

using transport::detail::CompletionLoop;
using transport::detail::ReactorLoop;

IOThread::IOThread(int strategy) : CThread("IOThread"), strategy_(strategy) {
  std::future<void> ready = ready_.get_future();
  // Waits only after a successful start, since otherwise no svc would run to fulfil the promise.
  if (Start() == 0) ready.wait();
}

IOThread::~IOThread() { Stop(); }

int IOThread::Start() {
  if (IsRunning()) return 0;
  return CThread::Start();
}

void IOThread::Stop() {
  if (looping_.exchange(false)) {
    LogInfo("Stop main IO loop");
    if (strategy_ == REACTOR) {
      ReactorLoop::End();
    } else {
      CompletionLoop::End();
    }
  }
  Join();
}

int IOThread::svc() {
  // Covers the early returns, which never reach set_value. On the normal path the promise is
  // already fulfilled, and the resulting future_error is swallowed because a destructor must not
  // throw.
  struct ReadyOnExit {
    std::promise<void>& promise;
    ~ReadyOnExit() {
      try {
        promise.set_value();
      } catch (const std::future_error&) {
      }
    }
  } readyOnExit{ready_};

  if (strategy_ == PROACTOR) return RunProactor();
  if (strategy_ != REACTOR) {
    LogError("IOThread: no event loop for I/O strategy %d", strategy_);
    return -1;
  }
  if (!ReactorLoop::Install()) {
    errno = ENOMEM;
    return -1;
  }
  try {
    // Also when a loop of an earlier I/O thread made it.
    if (transport::Transport::Instance() == nullptr) transport::Transport::Create(0);
  } catch (const std::exception& e) {
    LogError(" Error %s. Closing application", e.what());
    return -1;
  }
  // Raised before the constructor is released, so a Stop issued right after construction finds it
  // set and calls End.
  looping_ = true;
  LogInfo("Run main IO loop");
  ready_.set_value();
  try {
    const int result = ReactorLoop::Run();
    LogInfo(" Reactor Exit code %d", result);
  } catch (const std::exception& e) {
    looping_ = false;
    LogError(" Error %s. Closing application", e.what());
  } catch (...) {
    looping_ = false;
    LogError(" Error %s. Closing application", "unknown exception");
  }
  looping_ = false;
  return 0;
}

// The Transport was made by StartIOThread before this thread started.
int IOThread::RunProactor() {
  if (transport::Transport::Instance() == nullptr) {
    LogError(" Error %s. Closing application", "no connection framework");
    return -1;
  }
  CompletionLoop::Install();
  looping_ = true;
  LogInfo("Run main IO loop");
  ready_.set_value();
  const int result = CompletionLoop::Run();
  LogInfo(" Proactor Exit code %d", result);
  looping_ = false;
  return 0;
}

std::shared_ptr<IOThread> StartIOThread(int strategy) {
  if (strategy == IOThread::PROACTOR) {
    try {
      if (transport::Transport::Instance() == nullptr) transport::Transport::Create(1);
    } catch (const std::exception& e) {
      // Not fatal here: RunProactor then finds no instance and returns -1, which still releases
      // the constructor.
      LogError(" Error %s. Closing application", e.what());
    }
  }
  return std::make_shared<IOThread>(strategy);
}
