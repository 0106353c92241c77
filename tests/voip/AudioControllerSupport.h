#pragma once
// What the audio controller's tests share: a sender that records what the web
// UI would receive, and requests as the web UI writes them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "controller/ActionRequest.h"
#include "support/HangLimit.h"

namespace audiotest {

struct Sent {
  std::string text;
  int connection;
  bool operator==(const Sent& other) const { return text == other.text && connection == other.connection; }
};

inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << "[" << sent.connection << "] " << sent.text;
}

// What the web UI would have received, in order.
class SentLog {
 public:
  void Add(const std::string& text, int connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({text, connection});
    }
    changed_.notify_all();
  }
  // Waits for a message holding the fragment; everything sent before it is
  // returned (without it) and forgotten.
  std::vector<Sent> TakeUntil(const std::string& fragment) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<Sent> before;
    const bool came = changed_.wait_for(lock, testsupport::kHangLimit, [&] {
      for (size_t i = 0; i < sent_.size(); ++i) {
        if (sent_[i].text.find(fragment) == std::string::npos) continue;
        before.assign(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(i));
        matched_ = sent_[i];
        sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return true;
      }
      return false;
    });
    EXPECT_TRUE(came) << "no message with " << fragment;
    return before;
  }
  // The message the last TakeUntil waited for.
  Sent Matched() {
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  Sent matched_;
};

inline ActionRequest Request(const std::string& type, const std::string& id, const std::string& param = "") {
  return ActionRequest("<norv><req><type>" + type + "</type><id>" + id + "</id><param>" + param +
                       "</param></req></norv>");
}

inline std::string CommandFailed(const std::string& details) {
  return "<norv><res><type>ERR_NORMAL</type><id>COMMAND_FAILED</id><action></action></res><details>" + details +
         "</details></norv>\n";
}

inline const char kVoipFailed[] = "<norv><res><type>ERR_NORMAL</type><id>VOIP_FAILED</id><action></action></res></norv>\n";
}  // namespace audiotest
