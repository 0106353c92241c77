#pragma once
// A SIP session as the stack object and the engine see it, until the real one
// arrives: it counts its shutdowns (and can fail them), answers IsActive and
// IsInvitePending as told, hands out the media session and the quality
// observer it was given, and records the hang-ups asked of it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "voip/SipSession.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineRtp.h"

namespace testsupport {

class SessionDouble : public norv::impl::SipSession {
 public:
  explicit SessionDouble(std::shared_ptr<norv::impl::VoipEngineRtp::RtpSession> media)
      : media_(std::move(media)) {}

  std::atomic<int> shutdowns{0};
  std::atomic<int> renegotiations{0};
  std::atomic<bool> active{false};
  std::atomic<bool> invitePending{false};
  std::atomic<bool> throwOnShutdown{false};

  SessionState GetSessionState() override { return NUA_INIT; }
  void Shutdown() override {
    ++shutdowns;
    if (throwOnShutdown) throw std::runtime_error("session shutdown failed");
  }
  void WaitForCallEnded() override {}
  void Call(const std::string&, const std::map<std::string, std::string>&) override {}
  void Hangup(int code, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hangups_.push_back(std::to_string(code) + " " + reason);
  }
  // "code reason" per hang-up, in order.
  std::vector<std::string> Hangups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hangups_;
  }
  std::string GetCallId() override { return ""; }
  bool IsActive() override { return active; }
  norv::SsVoip::CallStates GetCallState() override {
    return active ? norv::SsVoip::CONNECTED : norv::SsVoip::NOT_CONNECTED;
  }
  std::shared_ptr<norv::impl::VoipEngineRtp::RtpSession> GetRtpSession() override { return media_; }
  void SetHangupCallback(norv::SsVoip::HangupCallback) override {}
  void SetCallIdCallback(norv::SsVoip::CallIdCallback) override {}
  void SetCallInfo(const std::shared_ptr<norv::CallInfo>&, norv::SsVoip::CallInfoCallback) override {}
  void SetCallQualityObserver(const std::shared_ptr<norv::SsVoip::CallQualityObserver>& observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
  }
  std::shared_ptr<norv::SsVoip::CallQualityObserver> GetCallQualityObserver() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return observer_.lock();
  }
  void SetRtpOverTcp() override {}
  void RenegotiateSdp() override { ++renegotiations; }
  bool IsInvitePending() override { return invitePending; }
  void Notify(Notifications) override {}
  bool IsSipOverTransportLib() override { return false; }
  void PostCallbackTask(std::function<void()> task) override { task(); }

 private:
  std::shared_ptr<norv::impl::VoipEngineRtp::RtpSession> media_;
  mutable std::mutex mutex_;
  std::vector<std::string> hangups_;
  std::weak_ptr<norv::SsVoip::CallQualityObserver> observer_;
};

}  // namespace testsupport
