#pragma once
// One SIP call as the engine and the media side drive it. Its events, tasks
// and timers run on the SIP event thread of the stack object that made it;
// the other operations may be called from any thread. The engine class
// exposes it as its nested name (VoipEngine::Sip::SipSession is this type).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "voip/SsVoip.h"
#include "voip/VoipEngineRtp.h"

namespace norv::impl {

class SipSession {
 public:
  // Life cycle of the session.
  enum SessionState { NUA_INIT = 0, NUA_ACTIVE = 1, NUA_HANGING_UP = 2, NUA_SHUTTING_DOWN = 3, NUA_DEAD = 4 };
  // What the media side tells the call.
  enum Notifications { NOTIFY_NO_RTP_IN_CALL = 0 };

  virtual SessionState GetSessionState() = 0;
  // Staged: completes on the SIP event thread; WaitForCallEnded waits for it.
  virtual void Shutdown() = 0;
  virtual void WaitForCallEnded() = 0;
  virtual void Call(const std::string& target, const std::map<std::string, std::string>& headers) = 0;
  virtual void Hangup(int code, const std::string& reason) = 0;
  // Hangup as the program exits: a peer that answers neither the BYE nor
  // the CANCEL holds the call's end back a few seconds only, not until
  // their time-out, which would outlast the shutdown watchdog.
  virtual void HangupForExit(int code, const std::string& reason) { Hangup(code, reason); }
  // Empty until known.
  virtual std::string GetCallId() = 0;
  virtual bool IsActive() = 0;
  virtual SsVoip::CallStates GetCallState() = 0;
  // May be empty.
  virtual std::shared_ptr<VoipEngineRtp::RtpSession> GetRtpSession() = 0;
  virtual void SetHangupCallback(SsVoip::HangupCallback callback) = 0;
  virtual void SetCallIdCallback(SsVoip::CallIdCallback callback) = 0;
  virtual void SetCallInfo(const std::shared_ptr<CallInfo>& info, SsVoip::CallInfoCallback push) = 0;
  virtual void SetCallQualityObserver(const std::shared_ptr<SsVoip::CallQualityObserver>& observer) = 0;
  virtual std::shared_ptr<SsVoip::CallQualityObserver> GetCallQualityObserver() = 0;
  virtual void SetRtpOverTcp() = 0;
  // A re-INVITE with a new offer.
  virtual void RenegotiateSdp() = 0;
  virtual bool IsInvitePending() = 0;
  // The connection that carried the call's SIP closed under an active call:
  // a re-INVITE brings the dialog back over a new one.
  virtual void RecoverFromTransportHangup() { RenegotiateSdp(); }
  virtual void Notify(Notifications notification) = 0;
  virtual bool IsSipOverTransportLib() = 0;
  // The peer refused the INVITE and told us to call again later than the
  // stack waits by itself (Retry-After).
  virtual bool PeerAskedToCallLater() { return false; }
  // Runs on the session's callback pipeline, in order.
  virtual void PostCallbackTask(std::function<void()> task) = 0;
  virtual ~SipSession() = default;
};

}  // namespace norv::impl
