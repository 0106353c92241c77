/*
 * Runs the loop of a pool thread: register with the monitor, call the init hook, then fetch and
 * execute commands until the stop flag is raised. The flag is shared with the thread that calls
 * Start and Stop, and is also handed to the getter so that a wait can end early. RunCommand needs
 * no worker object, which lets the pool use it to drain its queue.
 */
#include "utilities/Worker.h"

#include <cerrno>
#include <exception>

#include "log/Log.h"
#include "platform/Thread.h"
#include "utilities/ICommand.h"
#include "utilities/ThreadMonitorClient.h"

Worker::Worker(CommandGetter getter, std::shared_ptr<InitHook> init, Monitoring monitoring)
    : CThread("Worker Thread"), getter_(std::move(getter)), init_(std::move(init)), monitoring_(monitoring) {
  if (monitoring_.monitor == nullptr) monitoring_.monitor = &ThreadMonitor::Instance();
}

Worker::~Worker() {
  // The stop request must precede the join, which would otherwise wait for a loop that has no
  // reason to end.
  Stop();
  Join();
}

int Worker::Start() {
  if (IsRunning()) return 0;
  // Lowered before the thread exists; otherwise svc could still see 1 and leave its loop at once.
  --stop_;
  return CThread::Start();
}

void Worker::Stop() {
  if (IsRunning()) ++stop_;
}

int Worker::svc() {
  const unsigned thread = static_cast<unsigned>(plat::thread::CurrentId());
  ThreadMonitorClient client(*monitoring_.monitor, monitoring_.margin);
  client.Register("Worker Thread", monitoring_.interval);

  if (init_ && *init_ && !(*init_)()) {
    LogError("Worker thread %u failed to initialze", thread);
    client.Unregister();
    return -1;
  }

  while (stop_.load() == 0) {
    client.KeepAlive();
    // Read after KeepAlive, which may have moved it. An idle worker thus wakes at the deadline to
    // send its next keep-alive.
    const ThreadMonitor::Time deadline = client.Deadline();
    std::unique_ptr<ICommand> command;
    errno = 0;
    if (getter_(command, &deadline, stop_) != 0) {
      // Saved at once because later calls, logging included, may overwrite errno.
      const int error = errno;
      if (stop_.load() != 0) {
        LogInfo("Worker thread %u: Take care now. Bye-bye then.", thread);
        break;
      }
      if (error != ETIME) LogError("Error while getting command from command queue");
      continue;
    }
    // A command already fetched is executed even if a stop was requested meanwhile; the loop
    // condition ends the thread afterwards.
    RunCommand(std::move(command));
  }

  client.Unregister();
  return 0;
}

void Worker::RunCommand(std::unique_ptr<ICommand> command) {
  // A command that throws must not take the worker, and with it the
  // process, down.
  try {
    command->Execute();
  } catch (const std::exception& e) {
    LogError("Thread %u: command failed with exception: %s", static_cast<unsigned>(plat::thread::CurrentId()),
             e.what());
  } catch (...) {
    LogError("Thread %u: command failed with an unknown exception", static_cast<unsigned>(plat::thread::CurrentId()));
  }
  command.reset();
}
