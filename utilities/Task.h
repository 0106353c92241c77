#pragma once
// One unit of work for a TaskSequencer: a handler and the context of the
// thread that built it. Built on the posting thread, run on a pool worker;
// held by shared pointers (the sequencer's queue and the pool command that
// carries it).

#include <functional>

#include "utilities/ContextData.h"

class Task {
 public:
  using Handler = std::function<void()>;

  // Copies the calling thread's current context.
  explicit Task(Handler handler);

  // Installs a copy of the task's context as the calling thread's context
  // (it stays after the handler returns), then calls the handler.
  void Run();

  const ContextData& Context() const { return context_; }

 private:
  Handler handler_;
  ContextData context_;
};
