#pragma once
// Captures every log record written while it lives (all levels, all categories).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogEngine.h"

namespace nettest {

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) { engine_.AddHandler(handler_); }

  std::vector<norv::log::LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(handler_->mutex);
    return handler_->records;
  }
  // True when some record's text contains needle.
  bool Contains(const std::string& needle) const {
    for (const auto& r : Records())
      if (r.text.find(needle) != std::string::npos) return true;
    return false;
  }

  // All texts, one a line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& r : Records()) out += r.text + "\n";
    return out;
  }

 private:
  struct Handler : norv::log::LogEventHandler {
    Handler() : LogEventHandler("capture", norv::log::TRACE4, norv::log::ALL_CATEGORIES) {}
    void Write(const norv::log::LogRecord& record) override {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<norv::log::LogRecord> records;
  };
  norv::log::LogEngine engine_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace nettest
