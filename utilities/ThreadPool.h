#pragma once
// Worker threads that execute commands taken from one first-in-first-out
// queue. Post, GetCommand and SetLimit may be called from any thread (Post
// also from commands); Start and Stop are serialised with each other and
// must not be called from a command. Commands are taken strictly in posting
// order; with several workers they may finish in another order, so ordered
// work goes through a TaskSequencer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "utilities/Worker.h"

class ICommand;

class ThreadPool {
 public:
  using InitHook = Worker::InitHook;

  // The process-wide pool, created on first use, stopped and destroyed when
  // the process exits.
  static ThreadPool& Instance();

  explicit ThreadPool(Worker::Monitoring monitoring = {});
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops the pool when it still runs.
  virtual ~ThreadPool();

  // Starts `workers` workers; limit 0 leaves the queue unbounded. Each worker
  // calls init on its own thread first and ends when it returns false.
  void Start(unsigned workers, std::size_t limit, InitHook init);

  // Queues a command; the pool owns it from here. Not started (or stopped):
  // logs an internal error and destroys the command unexecuted. A non-zero
  // *cancel at the moment of queuing destroys the command unexecuted.
  // While a limit is set and the queue is full, waits for room.
  void Post(std::unique_ptr<ICommand> command, const std::atomic<int>* cancel = nullptr);

  // Takes the next command (calling its OnDequeue under the queue lock) and
  // returns 0, or returns -1: at once when the queue is empty and the stop
  // flag is raised, or when the absolute time-out passed (errno ETIME).
  // A null time-out waits without limit.
  virtual int GetCommand(std::unique_ptr<ICommand>& command, const ThreadMonitor::Time* timeout,
                         const std::atomic<unsigned>& stop);

  // A new queue limit (0: none); wakes every poster waiting for room.
  void SetLimit(std::size_t limit);

  // Stops and joins the workers, each finishing its command in hand, then
  // executes what is left in the queue on the calling thread, including
  // what those commands post. Later posts are refused.
  void Stop();

  bool IsStarted() const { return started_.load(); }
  std::size_t WorkerCount() const { return workerCount_.load(); }

 private:
  const Worker::Monitoring monitoring_;

  std::mutex poolMutex_;  // serialises Start and Stop; taken before queueMutex_
  std::vector<std::shared_ptr<Worker>> workers_;
  std::atomic<std::size_t> workerCount_{0};
  std::shared_ptr<InitHook> init_;

  // Changed under queueMutex_; read without it only for a quick refusal.
  std::atomic<bool> started_{false};

  std::mutex queueMutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::unique_ptr<ICommand>> queue_;
  std::size_t limit_ = 0;
};
