/*
 * Collects the log records an engine emits so that a test can list, count or wait for them. A
 * handler registered with the engine appends each record to a block of state, and the query
 * methods read that same block under its mutex. Handler and capture both hold it through a
 * shared_ptr, so it lasts until the later of them is gone.
 */
#include "transport/LogCapture.h"

namespace transporttest {

class LogCapture::Handler : public norv::log::LogEventHandler {
 public:
  explicit Handler(std::shared_ptr<Shared> shared)
      : LogEventHandler("capture", norv::log::TRACE4, norv::log::ALL_CATEGORIES), shared_(std::move(shared)) {}
  void Write(const norv::log::LogRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->records.push_back(record);
    }
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  engine_.AddHandler(std::make_shared<Handler>(shared_));
}

LogCapture::~LogCapture() = default;

std::vector<norv::log::LogRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->records;
}

int LogCapture::Count(const std::string& part) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  int count = 0;
  // Counts records, not occurrences: a text that contains part twice still adds 1.
  for (const auto& record : shared_->records) count += record.text.find(part) != std::string::npos ? 1 : 0;
  return count;
}

bool LogCapture::WaitFor(const std::string& part, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // The condition is tested before the first sleep, so a record logged before the call also
  // satisfies it.
  return shared_->changed.wait_for(lock, limit, [&] {
    for (const auto& record : shared_->records) {
      if (record.text.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace transporttest
