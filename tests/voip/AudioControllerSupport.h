#pragma once
// What the audio controller's tests share: a sender that records what the web
// UI would receive, requests as the web UI writes them, and the controller's
// fixture.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "controller/ActionRequest.h"
#include "controller/UiConnectionId.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MockVoip.h"
#include "support/ProcessThreadPool.h"
#include "voip/AudioController.h"
#include "voip/VoipEngineMgr.h"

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

// The controller on the process's thread pool, with a gmock engine handed out
// by the real engine manager and a sender that records what the web UI would
// receive.
class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::StartProcessThreadPool();
    norv::impl::VoipEngineMgr::Instance().SetEngineMaker([this]() -> std::shared_ptr<norv::SsVoip> {
      ++made_;
      if (failCreation_) throw std::runtime_error("no sound system");
      return voip_;
    });
    controller_ = std::make_shared<AudioController>();
    controller_->SetUiSender([sent = sent_](const std::string& text, int connection) { sent->Add(text, connection); });
  }
  void TearDown() override {
    if (controller_) Drain();
    controller_.reset();
    // The last task may still hold the controller a moment after its reply.
    EXPECT_TRUE(log_.WaitFor("~AudioController"));
    norv::impl::VoipEngineMgr::Instance().SetEngineMaker(nullptr);
  }

  bool Offer(const std::string& type, const std::string& id, const std::string& param = "", int connection = 3) {
    const ActionRequest request = Request(type, id, param);
    return controller_->ProcessCommand(&request, connection);
  }
  bool Command(const std::string& id, const std::string& param = "", int connection = 3) {
    return Offer("COMMAND", id, param, connection);
  }
  // Every task posted before has run: the state query answers after them.
  std::vector<Sent> Drain() {
    EXPECT_TRUE(Command("VOIP_STATE", "", 99));
    return sent_->TakeUntil("<id>VOIP_STATE</id>");
  }
  // The controller holds the engine: the capability query makes it.
  void MakeEngine() {
    EXPECT_TRUE(Offer("QUERY_CAPABILITIES", "SIP_VOIP"));
    sent_->TakeUntil("<id>SIP_VOIP</id>");
    ASSERT_EQ(voip_, controller_->GetVoip());
  }

  testsupport::LogCapture log_;
  std::shared_ptr<::testing::NiceMock<testsupport::MockVoip>> voip_ =
      std::make_shared<::testing::NiceMock<testsupport::MockVoip>>();
  std::atomic<int> made_{0};
  std::atomic<bool> failCreation_{false};
  std::shared_ptr<SentLog> sent_ = std::make_shared<SentLog>();
  std::shared_ptr<AudioController> controller_;
};

inline const char kVoipFailed[] = "<norv><res><type>ERR_NORMAL</type><id>VOIP_FAILED</id><action></action></res></norv>\n";
}  // namespace audiotest
