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

#include "log/LogEngine.h"
#include "utilities/ICommand.h"

namespace threadtest {

constexpr std::chrono::seconds kPatience{10};  // a hang fails the test, not the suite

class RecordingHandler : public norv::log::LogEventHandler {
 public:
  RecordingHandler() : LogEventHandler("test", norv::log::TRACE4, norv::log::ALL_CATEGORIES) {}
  void Write(const norv::log::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  std::vector<norv::log::LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<norv::log::LogRecord> records_;
};

// A process-wide log engine for the test's life that records every line.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<RecordingHandler>()) {
    engine_.AddHandler(handler_);
    handler_->Clear();  // the engine's own line about the new level
  }

  std::vector<norv::log::LogRecord> Records() const { return handler_->Records(); }
  std::vector<std::string> Texts(int level) const {
    std::vector<std::string> texts;
    for (const auto& record : Records())
      if (record.level == level) texts.push_back(record.text);
    return texts;
  }
  int Count(const std::string& text) const {
    int count = 0;
    for (const auto& record : Records()) count += record.text.find(text) != std::string::npos;
    return count;
  }

 private:
  norv::log::LogEngine engine_;
  std::shared_ptr<RecordingHandler> handler_;
};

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
