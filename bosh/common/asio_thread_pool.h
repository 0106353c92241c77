#pragma once
// The io_context that runs the whole tunnel and the threads that run it. Its
// run loops do not end for lack of work, only through stop(); a handler that
// throws is logged and its thread goes on serving. start() and join() are
// called from the application's threads and must not overlap.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace bosh {

class asio_thread_pool {
 public:
  // size 0: one thread per processor.
  explicit asio_thread_pool(int size);
  ~asio_thread_pool();
  asio_thread_pool(const asio_thread_pool&) = delete;
  asio_thread_pool& operator=(const asio_thread_pool&) = delete;

  // Starts size threads, or size - 1 when caller_runs; the caller then runs
  // the loop too and returns only after stop(), having joined the others.
  void start(bool caller_runs);
  // Every run loop returns once its current handler is done; queued
  // handlers are not run.
  void stop();
  // Joins the worker threads in start order. After stop(), with no loop
  // left serving, the context's work_keeper lets go of what it held for
  // completions that will never run.
  void join();

  boost::asio::io_context& io_service();
  int size() const { return size_; }
  // Run loops currently serving (workers and a joining caller).
  int running() const { return running_.load(); }

 private:
  void run();

  struct impl;
  std::vector<std::thread> threads_;
  int size_;
  std::unique_ptr<impl> impl_;
  std::atomic<int> running_{0};
};

}  // namespace bosh
