#pragma once
// Runs the tasks posted to it one at a time, in posting order, on the workers
// of a ThreadPool; it has no thread of its own. Post from any thread, tasks
// included; posting never waits for a task. Tasks of different sequencers
// run in parallel. A worker runs a bounded number of them in a row before
// the rest wait behind the pool's other work.
//
// The sequencer may be destroyed while the pool still holds its commands:
// they keep the shared state alive, find it closed and drop their tasks. A
// task running at that moment runs to its end; no further task starts.

#include <memory>

#include "utilities/Task.h"

class ThreadPool;

class TaskSequencer {
 public:
  // The pool must outlive the commands it is given (the process-wide pool
  // does).
  explicit TaskSequencer(ThreadPool& pool);
  TaskSequencer(const TaskSequencer&) = delete;
  TaskSequencer& operator=(const TaskSequencer&) = delete;
  ~TaskSequencer();

  void Post(Task::Handler handler);
  void Post(std::shared_ptr<Task> task) { PostTask(std::move(task)); }
  // Dropped without a word once the sequencer is closed.
  void PostTask(std::shared_ptr<Task> task);
  // Closes the sequencer for good; this task still runs, later ones never.
  void PostLast(std::shared_ptr<Task> task);
  // Runs the task on the calling thread when the sequencer is idle (no task
  // queued, running or on its way through the pool), which spares waking a
  // worker; otherwise posts it. Tasks posted meanwhile run after it, here
  // when drainHere (up to a bound, the rest on a worker), else on a worker.
  // The caller's context is restored afterwards. From a task of this
  // sequencer it simply posts.
  void RunHereOrPost(std::shared_ptr<Task> task, bool drainHere);
  // No task queued, running or on its way: a RunHereOrPost now runs here.
  bool Idle() const;

 private:
  class Command;
  struct State;

  ThreadPool& pool_;
  std::shared_ptr<State> state_;
};
