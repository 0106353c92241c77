#pragma once
// Installs a log engine for the test's lifetime and keeps every record it
// gets, at every level and category.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogEngine.h"

namespace transporttest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  // Level of the capturing handler (TRACE4 at first).
  void SetLevel(int level) { engine_.SetLogLevel(level, ""); }
  std::vector<norv::log::LogRecord> Records() const;
  // Number of records whose text contains part.
  int Count(const std::string& part) const;
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  // Waits until a record contains part; false on time-out.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Handler;
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<norv::log::LogRecord> records;
  };
  std::shared_ptr<Shared> shared_;
  norv::log::LogEngine engine_;
};

}  // namespace transporttest
