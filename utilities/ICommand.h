#pragma once
// A unit of work for the ThreadPool. The pool owns a posted command and
// destroys it after Execute (or without running it when it is refused).

class ICommand {
 public:
  virtual ~ICommand() = default;
  // Called on the worker that takes the command off the queue, while the
  // pool's queue lock is held: it may take only locks that are never held
  // while posting, and must not post.
  virtual void OnDequeue() {}
  // Called on the same worker afterwards, under no pool lock.
  virtual void Execute() = 0;
};
