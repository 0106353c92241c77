#include "utilities/ThreadPool.h"

#include <cerrno>

#include "log/Log.h"
#include "utilities/ICommand.h"

#define NORV_INTERNAL_ERROR() \
  LogError("Internal error occured at (%s:%d). Please contact the customer support.", __FILE__, __LINE__)

ThreadPool& ThreadPool::Instance() {
  static ThreadPool pool;
  return pool;
}

ThreadPool::ThreadPool(Worker::Monitoring monitoring) : monitoring_(monitoring) {}

ThreadPool::~ThreadPool() {
  if (started_.load()) Stop();
}

void ThreadPool::Start(unsigned workers, std::size_t limit, InitHook init) {
  std::lock_guard<std::mutex> pool(poolMutex_);
  {
    std::lock_guard<std::mutex> queue(queueMutex_);
    limit_ = limit;
  }
  init_ = std::make_shared<InitHook>(std::move(init));
  Worker::CommandGetter getter = [this](std::unique_ptr<ICommand>& command, const ThreadMonitor::Time* timeout,
                                        const std::atomic<unsigned>& stop) {
    return GetCommand(command, timeout, stop);
  };
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = std::make_shared<Worker>(getter, init_, monitoring_);
    // A worker whose thread could not be created stays in the list; joining
    // it later fails quietly.
    worker->Start();
    workers_.push_back(std::move(worker));
  }
  workerCount_ = workers_.size();
  std::lock_guard<std::mutex> queue(queueMutex_);
  started_ = true;
}

void ThreadPool::Post(std::unique_ptr<ICommand> command, const std::atomic<int>* cancel) {
  if (!command || !started_.load()) {
    NORV_INTERNAL_ERROR();
    return;
  }
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (cancel != nullptr && cancel->load() != 0) {
    lock.unlock();
    return;  // the command is destroyed outside the lock
  }
  notFull_.wait(lock, [this] { return limit_ == 0 || queue_.size() < limit_ || !started_.load(); });
  // Checked again under the lock: a command queued after Stop has drained
  // the queue would never run.
  if (!started_.load()) {
    lock.unlock();
    NORV_INTERNAL_ERROR();
    return;
  }
  queue_.push_back(std::move(command));
  // Woken outside the lock, the worker does not block at once on it.
  lock.unlock();
  notEmpty_.notify_one();
}

int ThreadPool::GetCommand(std::unique_ptr<ICommand>& command, const ThreadMonitor::Time* timeout,
                           const std::atomic<unsigned>& stop) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  while (queue_.empty()) {
    if (stop.load() != 0) return -1;
    if (timeout == nullptr) {
      notEmpty_.wait(lock);
    } else if (notEmpty_.wait_until(lock, *timeout) == std::cv_status::timeout && queue_.empty()) {
      errno = ETIME;
      return -1;
    }
  }
  command = std::move(queue_.front());
  queue_.pop_front();
  command->OnDequeue();
  const bool room = limit_ != 0 && queue_.size() < limit_;
  const bool more = !queue_.empty();
  lock.unlock();
  if (room) notFull_.notify_all();
  if (more) notEmpty_.notify_one();
  return 0;
}

void ThreadPool::SetLimit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  limit_ = limit;
  notFull_.notify_all();
}

void ThreadPool::Stop() {
  std::lock_guard<std::mutex> pool(poolMutex_);
  std::vector<std::shared_ptr<Worker>> workers;
  workers.swap(workers_);
  for (auto& worker : workers) worker->Stop();
  {
    std::lock_guard<std::mutex> queue(queueMutex_);
    notEmpty_.notify_all();
  }
  for (auto& worker : workers) worker->Join();
  workerCount_ = 0;

  SetLimit(0);
  const std::atomic<unsigned> stopped{1};
  for (;;) {
    std::unique_ptr<ICommand> command;
    {
      // The emptiness check and the refusal of later posts are one step, so
      // no post can slip in between and be left behind unexecuted.
      std::lock_guard<std::mutex> queue(queueMutex_);
      if (queue_.empty()) {
        started_ = false;
        notFull_.notify_all();
        break;
      }
    }
    if (GetCommand(command, nullptr, stopped) != 0) continue;
    Worker::RunCommand(std::move(command));
  }
}
