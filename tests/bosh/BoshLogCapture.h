#pragma once
// The tunnel's own log lines while a test runs: installs a sink into the
// tunnel's logger (undone at the end) and lets a test wait for lines.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bosh/common/logger.h"
#include "net/HttpLog.h"
#include "support/HangLimit.h"

namespace boshtest {

class BoshLogCapture {
 public:
  // threshold: the highest verbosity class written.
  explicit BoshLogCapture(int threshold = 4) {
    // The HTTP clients' first line would route the log elsewhere.
    http_client::RouteBoshLog();
    bosh::logger::instance().install(
        [this](int severity, const std::string& text) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(severity, text);
            ++generation_;
          }
          changed_.notify_all();
        },
        threshold);
  }
  ~BoshLogCapture() { bosh::logger::instance().install(nullptr, 0); }
  BoshLogCapture(const BoshLogCapture&) = delete;
  BoshLogCapture& operator=(const BoshLogCapture&) = delete;

  // Lines holding the fragment, at this severity or (-1) any.
  int Count(const std::string& fragment, int severity = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [s, text] : lines_) n += text.find(fragment) != std::string::npos && (severity < 0 || s == severity);
    return n;
  }
  // Until done() holds, checked again at every line and every Poke(); done
  // may call Count. False after the hang limit.
  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const unsigned long seen = generation_;
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
        lock.unlock();
        return done();
      }
    }
  }
  // Wakes WaitUntil for a change outside the log.
  void Poke() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> lines_;
  unsigned long generation_ = 0;
};

}  // namespace boshtest
