#pragma once
// The thread that runs the connection framework's event loop. Its setting
// numbers the strategies 0 proactor, 1 reactor (the framework's Create
// numbers them the other way round). Construct, Start, Stop and destroy from
// the owning thread; every connection, accept and timer event then runs on
// this thread.

#include <atomic>
#include <future>
#include <memory>

#include "utilities/CThread.h"

class IOThread : public CThread {
 public:
  enum Strategy : int { PROACTOR = 0, REACTOR = 1 };

  // Starts the thread at once and returns when its loop can take work (the
  // process-wide Transport then exists).
  explicit IOThread(int strategy);
  ~IOThread() override;

  int Start() override;
  // Ends the loop and joins. After the loop ended by itself (an exception)
  // it logs nothing and only joins.
  void Stop() override;

 protected:
  int svc() override;

 private:
  int RunProactor();

  int strategy_;
  std::atomic<bool> looping_{false};
  std::promise<void> ready_;
};

std::shared_ptr<IOThread> StartIOThread(int strategy);
