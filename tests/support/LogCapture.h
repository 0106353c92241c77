#pragma once
// Log records for tests: a handler that keeps every record it receives, and
// a process-wide engine for one test's life that records through it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/LogEngine.h"
#include "support/HangLimit.h"

namespace testsupport {

class RecordingHandler : public norv::log::LogEventHandler {
 public:
  explicit RecordingHandler(std::string name = "test", int level = norv::log::TRACE4,
                            int mask = norv::log::ALL_CATEGORIES)
      : LogEventHandler(std::move(name), level, mask) {}

  void Write(const norv::log::LogRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    }
    changed_.notify_all();
  }

  std::vector<norv::log::LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Texts of every record, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.text);
    return out;
  }
  // Texts of the records logged at exactly this level.
  std::vector<std::string> Texts(int level) const {
    std::vector<std::string> out;
    for (const auto& r : Records())
      if (r.level == level) out.push_back(r.text);
    return out;
  }
  // Records whose text holds the fragment, at this level or (-1) any.
  int Count(const std::string& fragment, int level = -1) const {
    int count = 0;
    for (const auto& r : Records()) {
      count += r.text.find(fragment) != std::string::npos && (level < 0 || r.level == level);
    }
    return count;
  }
  bool Contains(const std::string& fragment, int level = -1) const { return Count(fragment, level) > 0; }
  // Waits until a record holds the fragment; false after the time-out.
  bool WaitFor(const std::string& fragment,
               std::chrono::milliseconds timeout = testsupport::kHangLimit) const {
    return WaitFor(fragment, 1, timeout);
  }
  // Waits until count records hold the fragment.
  bool WaitFor(const std::string& fragment, int count,
               std::chrono::milliseconds timeout = testsupport::kHangLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& r : records_) seen += r.text.find(fragment) != std::string::npos;
      return seen >= count;
    });
  }
  // Level of the first record holding the fragment; -1 when none.
  int LevelOf(const std::string& fragment) const {
    for (const auto& r : Records())
      if (r.text.find(fragment) != std::string::npos) return r.level;
    return -1;
  }
  // Every text, a line each, for failure messages.
  std::string Dump() const {
    std::string text;
    for (const auto& r : Records()) text += r.text + "\n";
    return text;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  // "LEVEL text" of every record since the last call.
  std::vector<std::string> TakeLines() {
    std::vector<norv::log::LogRecord> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(records_);
    }
    std::vector<std::string> lines;
    for (const auto& r : taken) lines.push_back(std::string(norv::log::LogLevelName(r.level)) + " " + r.text);
    return lines;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<norv::log::LogRecord> records_;
};

// The process-wide engine while it lives, recording every statement at every
// level. The engine's own line about its new level is dropped.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<RecordingHandler>()) {
    engine_.AddHandler(handler_);
    handler_->Clear();
  }

  RecordingHandler& handler() { return *handler_; }
  // Level of the recording handler (TRACE4 at first).
  void SetLevel(int level) { engine_.SetLogLevel(level, ""); }
  norv::log::LogEngine& engine() { return engine_; }
  std::vector<norv::log::LogRecord> Records() const { return handler_->Records(); }
  std::vector<std::string> Texts() const { return handler_->Texts(); }
  std::vector<std::string> Texts(int level) const { return handler_->Texts(level); }
  int Count(const std::string& fragment, int level = -1) const { return handler_->Count(fragment, level); }
  bool Contains(const std::string& fragment, int level = -1) const { return handler_->Contains(fragment, level); }
  bool WaitFor(const std::string& fragment,
               std::chrono::milliseconds timeout = testsupport::kHangLimit) const {
    return handler_->WaitFor(fragment, timeout);
  }
  bool WaitFor(const std::string& fragment, int count,
               std::chrono::milliseconds timeout = testsupport::kHangLimit) const {
    return handler_->WaitFor(fragment, count, timeout);
  }
  int LevelOf(const std::string& fragment) const { return handler_->LevelOf(fragment); }
  std::string Dump() const { return handler_->Dump(); }
  void Clear() { handler_->Clear(); }
  std::vector<std::string> Lines() { return handler_->TakeLines(); }

 private:
  norv::log::LogEngine engine_;
  std::shared_ptr<RecordingHandler> handler_;
};

}  // namespace testsupport
