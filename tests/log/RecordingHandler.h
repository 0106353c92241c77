#pragma once
// A handler that keeps every record it receives, for tests of the engine
// and of whatever logs through it.

#include <mutex>
#include <string>
#include <vector>

#include "log/LogEngine.h"

namespace logtest {

class RecordingHandler : public norv::log::LogEventHandler {
 public:
  RecordingHandler(std::string name, int level, int mask = norv::log::ALL_CATEGORIES)
      : LogEventHandler(std::move(name), level, mask) {}

  void Write(const norv::log::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }

  std::vector<norv::log::LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.text);
    return out;
  }
  bool Contains(const std::string& fragment) const {
    for (const auto& r : records()) {
      if (r.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<norv::log::LogRecord> records_;
};

}  // namespace logtest
