#pragma once
// One thread of a ThreadPool: takes commands through the pool's getter and
// executes them until it is asked to stop, sending keep-alives to the
// hung-thread monitor while it waits. Start and Stop are called by the pool
// (under the pool's mutex); the getter and hook run on the worker thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "utilities/CThread.h"
#include "utilities/ThreadMonitor.h"

class ICommand;

// How a worker reports to the hung-thread monitor.
struct WorkerMonitoring {
  ThreadMonitor* monitor = nullptr;  // null: the process-wide monitor
  ThreadMonitor::Span interval = std::chrono::seconds(30);
  ThreadMonitor::Span margin = std::chrono::seconds(10);
};

class Worker : public CThread {
 public:
  // Fills the command and returns 0, or returns -1 (errno ETIME when the
  // time-out passed). A null time-out waits without limit.
  using CommandGetter =
      std::function<int(std::unique_ptr<ICommand>& command, const ThreadMonitor::Time* timeout,
                        const std::atomic<unsigned>& stop)>;
  using InitHook = std::function<bool()>;

  using Monitoring = WorkerMonitoring;

  Worker(CommandGetter getter, std::shared_ptr<InitHook> init, Monitoring monitoring = {});
  ~Worker() override;

  // Does nothing when running; otherwise lowers the stop flag and spawns.
  int Start() override;
  // The worker finishes the command in hand and leaves at its next check.
  void Stop() override;

  // Executes and destroys a command on the calling thread. An exception that
  // leaves Execute is logged at ERROR and goes no further.
  static void RunCommand(std::unique_ptr<ICommand> command);

 protected:
  int svc() override;

 private:
  CommandGetter getter_;
  std::shared_ptr<InitHook> init_;
  Monitoring monitoring_;
  // 1 until started, 0 while running, non-zero again once asked to stop.
  std::atomic<unsigned> stop_{1};
};
