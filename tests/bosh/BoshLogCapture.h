#pragma once
// The tunnel's own log lines while a test runs: installs a sink into the
// tunnel's logger (undone at the end) and lets a test wait for lines.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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
    // A line written while the capture goes away may still be inside the
    // sink after install() returned: the sink owns what it touches.
    bosh::logger::instance().install(
        [state = state_](int severity, const std::string& text) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.emplace_back(severity, text);
            ++state->generation;
          }
          state->changed.notify_all();
        },
        threshold);
  }
  ~BoshLogCapture() { bosh::logger::instance().install(nullptr, 0); }
  BoshLogCapture(const BoshLogCapture&) = delete;
  BoshLogCapture& operator=(const BoshLogCapture&) = delete;

  // Lines holding the fragment, at this severity or (-1) any.
  int Count(const std::string& fragment, int severity = -1) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int n = 0;
    for (const auto& [s, text] : state_->lines) n += text.find(fragment) != std::string::npos && (severity < 0 || s == severity);
    return n;
  }
  // Until done() holds, checked again at every line and every Poke(); done
  // may call Count. False after the hang limit.
  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
      const unsigned long seen = state_->generation;
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!state_->changed.wait_until(lock, deadline, [&] { return state_->generation != seen; })) {
        lock.unlock();
        return done();
      }
    }
  }
  // Wakes WaitUntil for a change outside the log.
  void Poke() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->generation;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> lines;
    unsigned long generation = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace boshtest
