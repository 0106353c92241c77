#pragma once
// A SIP session as the stack object and the engine see it, until the real one
// arrives: it counts its shutdowns (and can fail them), answers IsActive,
// IsInvitePending and IsSipOverTransportLib as told, hands out the media
// session and the quality observer it was given, records the hang-ups and
// the calls asked of it (a call can be made to fail), keeps the callbacks
// and the call information it was given, and runs callback tasks at once.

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
  std::atomic<bool> sipOverTransportLib{false};
  // Call throws this text when not empty (set before the call).
  std::string callFailure;
  std::atomic<int> waits{0};
  std::atomic<bool> rtpOverTcp{false};
  // Runs at each shutdown and each reported end, as a real session's end
  // tells its stack object (set before the session is shared).
  std::function<void()> onEnd;

  SessionState GetSessionState() override { return NUA_INIT; }
  void Shutdown() override {
    ++shutdowns;
    if (onEnd) onEnd();
    if (throwOnShutdown) throw std::runtime_error("session shutdown failed");
  }
  // Runs inside each WaitForCallEnded (set before the session is shared).
  std::function<void()> onWait;
  void WaitForCallEnded() override {
    ++waits;
    if (onWait) onWait();
  }
  void Call(const std::string& target, const std::map<std::string, std::string>& headers) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({target, headers});
    }
    if (!callFailure.empty()) throw std::runtime_error(callFailure);
  }
  struct Placed {
    std::string target;
    std::map<std::string, std::string> headers;
  };
  std::vector<Placed> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The end of the call as the session reports it, on the caller's thread.
  void End(int code, const std::string& reason, norv::SsVoip::CallStates state) {
    norv::SsVoip::HangupCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = hangup_callback_;
    }
    if (onEnd) onEnd();
    if (callback) callback(code, reason, state);
  }
  bool HasHangupCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(hangup_callback_);
  }
  std::shared_ptr<norv::CallInfo> CallInfoRecord() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return call_info_;
  }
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
  void SetHangupCallback(norv::SsVoip::HangupCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hangup_callback_ = std::move(callback);
  }
  void SetCallIdCallback(norv::SsVoip::CallIdCallback) override {}
  void SetCallInfo(const std::shared_ptr<norv::CallInfo>& info, norv::SsVoip::CallInfoCallback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    call_info_ = info;
  }
  void SetCallQualityObserver(const std::shared_ptr<norv::SsVoip::CallQualityObserver>& observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
  }
  std::shared_ptr<norv::SsVoip::CallQualityObserver> GetCallQualityObserver() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return observer_.lock();
  }
  void SetRtpOverTcp() override { rtpOverTcp = true; }
  void RenegotiateSdp() override { ++renegotiations; }
  bool IsInvitePending() override { return invitePending; }
  void Notify(Notifications) override {}
  bool IsSipOverTransportLib() override { return sipOverTransportLib; }
  void PostCallbackTask(std::function<void()> task) override { task(); }

 private:
  std::shared_ptr<norv::impl::VoipEngineRtp::RtpSession> media_;
  mutable std::mutex mutex_;
  std::vector<std::string> hangups_;
  std::vector<Placed> calls_;
  norv::SsVoip::HangupCallback hangup_callback_;
  std::shared_ptr<norv::CallInfo> call_info_;
  std::weak_ptr<norv::SsVoip::CallQualityObserver> observer_;
};

}  // namespace testsupport
