#include "utilities/TaskSequencer.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

#include "log/Log.h"
#include "utilities/ICommand.h"
#include "utilities/ThreadPool.h"

namespace {

// A task that throws must not leave the running flag set: every later task
// of the sequencer would wait for ever.
void RunGuarded(Task& task) {
  try {
    task.Run();
  } catch (const std::exception& e) {
    LogError("TaskSequencer: task failed with exception: %s", e.what());
  } catch (...) {
    LogError("TaskSequencer: task failed with an unknown exception");
  }
}

// Tasks a caller of RunHereOrPost drains before it hands the rest on: it has
// work of its own to return to.
constexpr std::size_t kDrainedHere = 64;
// Tasks one command runs before it hands the rest on behind what the pool
// was given meanwhile: a sequencer whose tasks keep posting more would
// otherwise hold its worker for ever, and every other sequencer's task
// waiting for that worker with it.
constexpr std::size_t kDrainedPerCommand = 64;

}  // namespace

// Everything a queued command needs, so that it can outlive the sequencer.
struct TaskSequencer::State {
  explicit State(ThreadPool& pool) : pool(pool) {}

  ThreadPool& pool;  // outlives every command (see the header)
  std::mutex mutex;  // guards queue and running; never held while a task runs
  std::deque<std::shared_ptr<Task>> queue;
  bool running = false;  // a worker is draining the queue
  // Commands given to the pool and not yet taken from it: while there are
  // none, a task posted to a draining sequencer joins its queue at once.
  std::size_t inPool = 0;
  // Non-zero once closed: later posts are dropped (also by the pool, which
  // reads it when it would queue the command).
  std::atomic<int> closed{0};
  // Set when the sequencer is destroyed: queued tasks never run.
  std::atomic<bool> destroyed{false};

  // Under mutex: no task queued, running or on its way through the pool.
  bool Idle() const { return !running && inPool == 0 && queue.empty(); }

  // Under mutex, held by lock: runs up to limit queued tasks in order, the
  // lock released while each runs; stops once the sequencer is destroyed.
  void Drain(std::unique_lock<std::mutex>& lock, std::size_t limit) {
    for (; limit > 0 && !queue.empty() && !destroyed.load(); --limit) {
      std::shared_ptr<Task> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      RunGuarded(*task);
      task.reset();  // the handler's captures are released outside the lock
      lock.lock();
    }
  }
};

class TaskSequencer::Command : public ICommand {
 public:
  Command(std::shared_ptr<State> state, std::shared_ptr<Task> task) : state_(std::move(state)), task_(std::move(task)) {}
  ~Command() override {
    // Refused by the pool or dropped unqueued: no longer on its way.
    if (!dequeued_) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->inPool;
    }
  }

  // On the worker that took this command, under the pool's queue lock: the
  // pool hands commands out in posting order, so the tasks reach the queue
  // in posting order too. Without a task it only drains what is queued.
  void OnDequeue() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    dequeued_ = true;
    --state_->inPool;
    if (task_ && !state_->destroyed.load()) state_->queue.push_back(std::move(task_));
  }

  // On the same worker afterwards: drains the queue unless another worker
  // already does, which will then also run the task just queued.
  void Execute() override {
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.running) return;
    state.running = true;
    state.Drain(lock, kDrainedPerCommand);
    std::deque<std::shared_ptr<Task>> dropped;
    if (state.destroyed.load()) dropped.swap(state.queue);
    // The rest stay queued, ahead of any task posted from now on (those
    // reach the queue when their own commands are taken): one command
    // behind the pool's other work runs them, as for RunHereOrPost.
    const bool handOn = !state.queue.empty();
    if (handOn) ++state.inPool;
    state.running = false;
    lock.unlock();
    if (handOn) state.pool.Post(std::make_unique<Command>(state_, nullptr));
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Task> task_;
  bool dequeued_ = false;
};

TaskSequencer::TaskSequencer(ThreadPool& pool) : pool_(pool), state_(std::make_shared<State>(pool)) {}

TaskSequencer::~TaskSequencer() {
  ++state_->closed;
  state_->destroyed = true;
  std::deque<std::shared_ptr<Task>> dropped;
  std::lock_guard<std::mutex> lock(state_->mutex);
  dropped.swap(state_->queue);
}

void TaskSequencer::Post(Task::Handler handler) { PostTask(std::make_shared<Task>(std::move(handler))); }

void TaskSequencer::PostTask(std::shared_ptr<Task> task) {
  if (state_->closed.load() != 0) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The worker that drains the queue takes the task after those before
    // it; handing it through the pool would only wake another worker.
    if (state_->running && state_->inPool == 0 && !state_->destroyed.load()) {
      state_->queue.push_back(std::move(task));
      return;
    }
    ++state_->inPool;
  }
  pool_.Post(std::make_unique<Command>(state_, std::move(task)), &state_->closed);
}

void TaskSequencer::PostLast(std::shared_ptr<Task> task) {
  ++state_->closed;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->inPool;
  }
  pool_.Post(std::make_unique<Command>(state_, std::move(task)));
}

bool TaskSequencer::Idle() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->Idle();
}

void TaskSequencer::RunHereOrPost(std::shared_ptr<Task> task, bool drainHere) {
  std::shared_ptr<State> state = state_;
  if (state->closed.load() != 0) return;
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    idle = state->Idle() && !state->destroyed.load();
    if (idle) state->running = true;
  }
  if (!idle) {
    PostTask(std::move(task));
    return;
  }
  const ContextData caller = ContextData::Current();
  RunGuarded(*task);
  task.reset();
  std::unique_lock<std::mutex> lock(state->mutex);
  state->Drain(lock, drainHere ? kDrainedHere : 0);
  std::deque<std::shared_ptr<Task>> dropped;
  if (state->destroyed.load()) dropped.swap(state->queue);
  const bool handOn = !state->queue.empty();
  if (handOn) ++state->inPool;
  state->running = false;
  lock.unlock();
  // Posts that came meanwhile joined the queue without a command of their
  // own: one command drains them on a worker, ahead of any later post. They
  // came before any close, so a close since then must not hold it back: the
  // last task's own command leaves the queue to this thread, and tasks left
  // queued would keep what they hold (often the sequencer's owner) for good.
  if (handOn) pool_.Post(std::make_unique<Command>(state, nullptr));
  ContextData::Install(caller);
}
