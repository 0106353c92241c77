// Post-to-run latency and throughput of the thread pool and of a task
// sequencer on it, against a bare std::thread + std::condition_variable
// queue with the same number of threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "utilities/ICommand.h"
#include "utilities/TaskSequencer.h"
#include "utilities/ThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;
// Three targets share one shape, a call operator that takes a std::function and queues it. The BM_
// templates construct a target before the timed loop and hand it to a measuring template, which
// posts closures over its own locals. Each closure ends by counting itself in a Done, on which the
// measuring thread blocks. That count is never reset, so the awaited target grows from one
// iteration to the next.
constexpr unsigned kWorkers = 7;
constexpr int kBurst = 1000;

// The baseline: a plain queue of functions served by its own threads.
class BareQueue {
 public:
  explicit BareQueue(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Waking to an empty queue means stopping_ is set. Work still queued at shutdown is run
      // first, so the destructor's join waits for it.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Runs the work unlocked, so other workers can take items and Post is not held up meanwhile.
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class FunctionCommand : public ICommand {
 public:
  explicit FunctionCommand(std::function<void()> work) : work_(std::move(work)) {}
  void Execute() override { work_(); }

 private:
  std::function<void()> work_;
};

// Counts finished work; the measuring thread waits for a target.
class Done {
 public:
  // Notifies while holding the mutex: the waiter cannot return from WaitFor, and so destroy this
  // stack object, until the notification is done.
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_one();
  }
  void WaitFor(long target) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

// Post-to-run latency: the time from before the post to the start of the work.
template <typename PostFn>
void MeasureLatency(benchmark::State& state, PostFn post) {
  Done done;
  long target = 0;
  for (auto _ : state) {
    Clock::time_point ran;
    const Clock::time_point posted = Clock::now();
    post([&] {
      ran = Clock::now();
      done.Add();
    });
    done.WaitFor(++target);
    // Reading ran is race-free: it was written before Add took the mutex that WaitFor has since
    // held. The wake-up of this thread is not counted.
    state.SetIterationTime(std::chrono::duration<double>(ran - posted).count());
  }
}

// Throughput: a burst of small work items, measured until the last has run.
template <typename PostFn>
void MeasureThroughput(benchmark::State& state, PostFn post) {
  Done done;
  long target = 0;
  std::atomic<long> sink{0};
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      post([&] {
        sink.fetch_add(1, std::memory_order_relaxed);
        done.Add();
      });
    }
    target += kBurst;
    // Also keeps done and sink alive until the last closure has used them.
    done.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

struct Pool {
  Pool() { pool.Start(kWorkers, 0, [] { return true; }); }
  ~Pool() { pool.Stop(); }
  void operator()(std::function<void()> work) { pool.Post(std::make_unique<FunctionCommand>(std::move(work))); }
  ThreadPool pool;
};

struct Sequencer {
  void operator()(std::function<void()> work) { sequencer.Post(std::move(work)); }
  // Declared before sequencer, which is built on it, so it starts first and is stopped last.
  Pool pool;
  TaskSequencer sequencer{pool.pool};
};

struct Bare {
  void operator()(std::function<void()> work) { queue.Post(std::move(work)); }
  BareQueue queue{kWorkers};
};

template <typename Target>
void BM_Latency(benchmark::State& state) {
  Target target;
  MeasureLatency(state, std::ref(target));
}

template <typename Target>
void BM_Throughput(benchmark::State& state) {
  Target target;
  MeasureThroughput(state, std::ref(target));
}

BENCHMARK_TEMPLATE(BM_Latency, Pool)->UseManualTime();
BENCHMARK_TEMPLATE(BM_Latency, Sequencer)->UseManualTime();
BENCHMARK_TEMPLATE(BM_Latency, Bare)->UseManualTime();
// Wall time, since the work runs on other threads and the measuring thread mostly sleeps in
// WaitFor.
BENCHMARK_TEMPLATE(BM_Throughput, Pool)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, Sequencer)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, Bare)->UseRealTime();

}  // namespace
