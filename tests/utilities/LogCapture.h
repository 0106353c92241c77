/*
 * Collects log records in memory so that a test can compare them afterwards. LogCapture registers
 * a RecordingHandler with its own engine, and its queries work on copies of what the handler has
 * stored.
 */
#pragma once
// A process-wide log engine for one test, keeping every record it receives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogEngine.h"

namespace utilities_test {

class RecordingHandler : public norv::log::LogEventHandler {
 public:
  RecordingHandler() : LogEventHandler("test", norv::log::TRACE4, norv::log::ALL_CATEGORIES) {}
  // Locked because records may arrive from several threads while a test reads them.
  void Write(const norv::log::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  // Returns a copy, so the caller can walk through it while logging goes on.
  std::vector<norv::log::LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  // Mutable so that the const Records can lock it.
  mutable std::mutex mutex_;
  std::vector<norv::log::LogRecord> records_;
};

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<RecordingHandler>()) { engine_.AddHandler(handler_); }
  std::vector<norv::log::LogRecord> Records() const { return handler_->Records(); }
  // Texts of the records logged at exactly this level.
  std::vector<std::string> TextsAt(int level) const {
    std::vector<std::string> texts;
    for (const auto& record : Records()) {
      if (record.level == level) texts.push_back(record.text);
    }
    return texts;
  }

 private:
  norv::log::LogEngine engine_;
  std::shared_ptr<RecordingHandler> handler_;
};

}  // namespace utilities_test
