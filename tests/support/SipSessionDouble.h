#pragma once
// A SIP session as the stack object and the engine see it, until the real one
// arrives: it counts its shutdowns (and can fail them), answers IsActive and
// IsInvitePending as told, and hands out the media session it was given.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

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
  void Hangup(int, const std::string&) override {}
  std::string GetCallId() override { return ""; }
  bool IsActive() override { return active; }
  norv::SsVoip::CallStates GetCallState() override {
    return active ? norv::SsVoip::CONNECTED : norv::SsVoip::NOT_CONNECTED;
  }
  std::shared_ptr<norv::impl::VoipEngineRtp::RtpSession> GetRtpSession() override { return media_; }
  void SetHangupCallback(norv::SsVoip::HangupCallback) override {}
  void SetCallIdCallback(norv::SsVoip::CallIdCallback) override {}
  void SetCallInfo(const std::shared_ptr<norv::CallInfo>&, norv::SsVoip::CallInfoCallback) override {}
  void SetCallQualityObserver(const std::shared_ptr<norv::SsVoip::CallQualityObserver>&) override {}
  std::shared_ptr<norv::SsVoip::CallQualityObserver> GetCallQualityObserver() override { return nullptr; }
  void SetRtpOverTcp() override {}
  void RenegotiateSdp() override { ++renegotiations; }
  bool IsInvitePending() override { return invitePending; }
  void Notify(Notifications) override {}
  bool IsSipOverTransportLib() override { return false; }
  void PostCallbackTask(std::function<void()> task) override { task(); }

 private:
  std::shared_ptr<norv::impl::VoipEngineRtp::RtpSession> media_;
};

}  // namespace testsupport
