#pragma once
// Helpers of the thread tests: a log engine that keeps what it receives, a
// gate that holds a worker until the test opens it, and small commands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "utilities/ICommand.h"

namespace threadtest {

constexpr std::chrono::seconds kPatience{testsupport::kHangLimit};  // a hang fails the test, not the suite

using testsupport::LogCapture;
using testsupport::RecordingHandler;

// Closed until Open; Wait blocks until then (or fails after kPatience).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs a function; optional hooks for dequeue and destruction.
class FunctionCommand : public ICommand {
 public:
  explicit FunctionCommand(std::function<void()> execute, std::function<void()> dequeue = {},
                           std::function<void()> destroyed = {})
      : execute_(std::move(execute)), dequeue_(std::move(dequeue)), destroyed_(std::move(destroyed)) {}
  ~FunctionCommand() override {
    if (destroyed_) destroyed_();
  }
  void OnDequeue() override {
    if (dequeue_) dequeue_();
  }
  void Execute() override { execute_(); }

 private:
  std::function<void()> execute_;
  std::function<void()> dequeue_;
  std::function<void()> destroyed_;
};

inline std::unique_ptr<ICommand> MakeCommand(std::function<void()> execute, std::function<void()> dequeue = {},
                                             std::function<void()> destroyed = {}) {
  return std::make_unique<FunctionCommand>(std::move(execute), std::move(dequeue), std::move(destroyed));
}

}  // namespace threadtest
