#pragma once
// One SIP call on sofia-sip: its user agent (made and destroyed on the SIP
// event thread), the local address SIP binds to, the UDP ports of RTP and
// RTCP, the optional route of SIP through the transport library, and the
// STUN discovery of the ports' public addresses. Only SipImpl makes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <list>
#include <vector>

#include <sofia-sip/sip.h>
#include <sofia-sip/su_tag.h>

#include "transport/NorvTransport.h"
#include "transport/NorvTransportBridge.h"
#include "voip/SipImpl.h"
#include "voip/SipSession.h"
#include "voip/VoipEngineSettings.h"
#include "voip/Waiter.h"

struct nua_s;
struct nua_handle_s;
struct su_home_s;

namespace norv {
class Timestamp;
}

namespace norv::impl {

class SipPipeAdapter;

// A session's transport-library settings: the record its localhost pipes
// are defined from, handed on unchanged.
using TransportLibSipConfig = NorvTransportServerConfig;

class SipImpl::SipSessionImpl : public SipSession, public std::enable_shared_from_this<SipSessionImpl> {
 public:
  class Stun;
  class Operation;
  class InviteOperation;
  // What answers an authentication challenge; an empty user answers none.
  // A realm of "*" (or empty) answers any realm.
  struct Credentials {
    std::string user;
    std::string password;
    std::string realm = "*";
  };
  // What the SDP offer is made of.
  struct OfferParts {
    std::string payloads;
    std::string rtpmaps;
    bool receiveOnly = false;
    std::string mediaAddress;
    int rtpPort = 0;
    int rtcpPort = 0;
    std::string rtcpAddress;
  };
  // Where STUN saw a local port; port -1 until known.
  struct PublicAddress {
    std::string ip;
    int port = -1;
  };

  // Throws ExceptionBase<SipSession> on failure, leaving no count behind.
  SipSessionImpl(SipImpl& parent, const std::string& hint, bool sip_over_transport_lib);
  ~SipSessionImpl() override;
  SipSessionImpl(const SipSessionImpl&) = delete;
  SipSessionImpl& operator=(const SipSessionImpl&) = delete;

  SessionState GetSessionState() override;
  // Shuts the user agent down; the destructor waits for it to finish.
  void Shutdown() override;
  void WaitForCallEnded() override;
  // Placing and ending calls arrive with the call's own code; until then
  // they throw ExceptionBase<SipSession>.
  void Call(const std::string& target, const std::map<std::string, std::string>& headers) override;
  // A BYE once the peer answered, else a CANCEL while it rings; after
  // kHangupAnswerWaitMs without the call's end, LeaveCall.
  void Hangup(int code, const std::string& reason) override;
  // Hangup, but after kExitAnswerWaitMs.
  void HangupForExit(int code, const std::string& reason) override;
  // How long the user's hang-up waits for the peer's answer to the BYE or
  // the CANCEL: the next call waits for the end. Over UDP the request is
  // sent three times meanwhile.
  static constexpr uint32_t kHangupAnswerWaitMs = 2000;
  // The same at exit; what follows the call's end at exit needs the rest of
  // the watchdog's 30 seconds.
  static constexpr uint32_t kExitAnswerWaitMs = 5000;
  std::string GetCallId() override;
  bool IsActive() override;
  SsVoip::CallStates GetCallState() override;
  std::shared_ptr<VoipEngineRtp::RtpSession> GetRtpSession() override;
  void SetHangupCallback(SsVoip::HangupCallback callback) override;
  void SetCallIdCallback(SsVoip::CallIdCallback callback) override;
  void SetCallInfo(const std::shared_ptr<CallInfo>& info, SsVoip::CallInfoCallback push) override;
  void SetCallQualityObserver(const std::shared_ptr<SsVoip::CallQualityObserver>& observer) override;
  std::shared_ptr<SsVoip::CallQualityObserver> GetCallQualityObserver() override;
  void SetRtpOverTcp() override;
  void RenegotiateSdp() override;
  bool IsInvitePending() override;
  // Media through the transport server went with its connection: they
  // move onto fresh channels, whose re-INVITE also brings the dialog back.
  void RecoverFromTransportHangup() override;
  void Notify(Notifications notification) override;
  bool IsSipOverTransportLib() override;
  bool PeerAskedToCallLater() override;
  void PostCallbackTask(std::function<void()> task) override;

  // A free UDP port in [low, high] on ip (even only when asked) that this
  // session has not handed out before; nothing stays bound to it. Throws
  // "Unable to find any suatible UDP port to bind to".
  // The payload list ("9 0 8 101") and the "a=rtpmap:" lines of the codecs
  // named by preferences, in its order, then the engine's.
  static void MatchCodecs(const std::list<std::string>& preferences,
                          const std::vector<VoipEngineRtp::Codec>& codecs, std::string& payloads,
                          std::string& rtpmaps);
  // The media section of the offer; the SIP stack adds the session lines.
  static std::string ComposeOffer(const OfferParts& parts);
  // A sips: URI or one whose (first) transport parameter is TLS, read as
  // SipPipeAdapter::TargetOf reads it.
  static bool IsTlsTarget(const std::string& target);
  // Refuses (ExceptionBase<SipSession>) a target that is not a sip: or
  // sips: URI, carries headers or names more than one transport, and header
  // names that are not SIP tokens or values with control characters.
  static void CheckCallInput(const std::string& target, const std::map<std::string, std::string>& headers);
  // Refuses (ExceptionBase<SipSession>) a SIP URI with more than one
  // transport parameter, which readers could take differently.
  static void CheckTransports(const std::string& target);
  // The peer's SDP answer, read from its first m=audio section of the
  // RTP/AVP profile only, line by line. Each throws ExceptionBase<SipSession>.
  // "No RTP port" unless that section's port is 1-65535 (0: refused).
  static int GetRtpPort(const std::string& sdp);
  // The section's a=rtcp port; 0 when it has none in 1-65535.
  static int GetRtcpPort(const std::string& sdp);
  // The section's c= address, else the session-level one; "No remote host
  // address".
  static std::string GetRemoteHost(const std::string& sdp);
  // The dynamic payload type (96-127) the section maps telephone-event/8000
  // to among its payloads; -1 when it has none.
  static int GetDtmfPayloadType(const std::string& sdp);
  // The earliest codec of the preference list the section offers, its id
  // from the media session; "No suitable codec found".
  int GetCodecId(const std::string& sdp);
  // GetCodecId with the preferences and the name-to-id lookup given.
  static int ChooseCodecId(const std::string& sdp, const std::list<std::string>& preferences,
                           const std::function<int(const std::string&)>& idOf);
  // Used for challenges of calls placed afterwards.
  void SetCredentials(const Credentials& credentials);
  // The last SDP offer sent.
  std::string GetLastOffer() const;

  uint16_t GetFreeUdpPort(const std::string& ip, uint16_t low, uint16_t high, bool evenOnly);
  void UseTransportLibForSip();
  void SetLocalIp();
  bool SetLocalIpFromHint();

  // Throws "No SipImpl parent" once the parent is gone.
  std::shared_ptr<SipImpl> GetParent() const;
  su_root_s* GetRoot() const;
  nua_s* GetNua() const;

  // Discovers the public addresses of the RTP and RTCP ports with the first
  // configured STUN server and calls next on the SIP event thread once both
  // discoveries have ended, whatever their outcome. Without a server, next
  // runs at once.
  void DiscoverPublicAddresses(std::function<void()> next);
  PublicAddress GetPublicRtp() const;
  PublicAddress GetPublicRtcp() const;

  std::string GetLocalIp() const;
  std::string GetRtpLocalIp() const;
  uint16_t GetRtpPort() const;
  uint16_t GetRtcpPort() const;
  std::string GetUserAgent() const;
  // Present exactly when SIP runs through the transport library.
  std::optional<TransportLibSipConfig> GetTransportLibSipConfig() const;
  // Set by the parent right after construction.
  void SetRtpSession(std::shared_ptr<VoipEngineRtp::RtpSession> rtp);

  static int InstanceCount();
  // What arms the session's timers: once after ms, or every ms with repeat.
  // Null restores the SIP stack's own timers; for tests, which fire them.
  using TimerMaker =
      std::function<std::shared_ptr<SipImpl::TimerData>(std::function<void()> task, uint32_t ms, bool repeat)>;
  static void SetTimerMaker(TimerMaker maker);
  // The library's certificate folder for outgoing TLS: the system's
  // authorities, the file authorities of the process-wide TLS context, and
  // those of extraCaFile (may be empty); empty on failure. A folder handed
  // out is used until ReleaseCertificateFolder; one per live bundle stays.
  static std::string PrepareCertificateFolder(const std::string& extraCaFile);
  static void ReleaseCertificateFolder(const std::string& folder);

 private:
  struct UserAgent;
  struct TransportLibStrings;
  void CreateUserAgent(const VoipEngineSettings& settings);
  // Shuts the agent down, stops the pipeline and uncounts the session.
  void TearDown();
  // Off the event thread: until the agent is destroyed or the loop gone.
  void WaitForAgentGone();
  void OnStunComplete(const std::shared_ptr<Stun>& stun, bool success, PublicAddress SipSessionImpl::*target);
  void OnCallPhase1();
  void StartRtpOverUdp(const std::shared_ptr<InviteOperation>& op);
  void StartRtpOverTransportLib(const std::shared_ptr<InviteOperation>& op);
  void OnCallPhase2(const std::shared_ptr<InviteOperation>& op, bool success);
  void OnCallPhase3(const std::shared_ptr<InviteOperation>& op);
  void SendInvite(const std::shared_ptr<InviteOperation>& op);
  // The media do not arrive: once per call the other transport is tried on
  // the SIP loop, else the call ends with 1002. Throws when nothing could be
  // posted.
  void OnNoRtpInCall();
  // The call ends with 1002 on a thread of its own.
  void GiveUpOnRtp();
  // On the SIP loop: the media session replaced and started on the other
  // transport; a replacement that fails gives up.
  void FallbackToUdp();
  void FallbackToTransportLib();
  void ReopenMediaOverTransportLib();
  void RunFallback(const char* name,
                   const std::function<void(const std::shared_ptr<InviteOperation>&)>& start);
  // The old media session stopped and let go, a fresh one made and playing.
  void PrepareMediaForFallback();
  // On the event thread: a response to the INVITE.
  void OnInviteResponse(Operation& op, int status, const char* phrase, sip_t const* sip, tagi_t const* tags);
  // On the event thread: the call's state changed; a connected state with
  // audio starts the media from the peer's answer, and a media start that
  // fails ends the call with 1005.
  void OnNuaStateChange(int status, const char* phrase, tagi_t const* tags);
  // The end reported once: our own hang-up's code, else the library's.
  void OnCallTerminated(int status, const char* phrase);
  // Under mutex_: the peer took the call, so ending it takes a BYE.
  bool Answered() const;
  // Under mutex_: a hang-up of our own tells why the call ended better than
  // the library's last status, so its code and reason replace those given.
  // name: the reporting operation's qualified name and ": ", for the log.
  void PreferOwnEnd(int& code, std::string& reason, const char* name) const;
  // Reports the end once and shuts the session down.
  void EndCall(int code, const std::string& reason);
  // The CANCEL or the BYE sent as the call stands, and the wait for the
  // peer's answer bounded by answerWaitMs; at exit a ringing call's end is
  // told by the CANCEL's answer or the bound, else at once.
  void HangupWithin(int code, const std::string& reason, uint32_t answerWaitMs, bool forExit);
  // A BYE for an answered call, else the end at once; true when the BYE
  // went and its answer is awaited.
  bool SayBye(int code, const std::string& reason);
  // On the event thread: the call's handle destroyed, so that the agent's
  // shutdown waits for no answer of the peer, and the call ended as on the
  // time-out of its BYE.
  // A hang-up before any answer of the peer, other than at exit, leaves the
  // INVITE to the agent's shutdown instead (LetCallerGo).
  void LeaveCall(uint32_t waitedMs, bool forExit);
  // The call is over for its caller while the agent still ends the INVITE
  // with the peer: WaitForCallEnded returns, the session no longer holds
  // back the next engine, and the stack lets its engine go.
  void LetCallerGo();
  // The peer hung up: the media stop and the call report is written.
  void OnPeerBye();
  // Our hang-up: nothing more goes to the peer while the BYE is on its way.
  void StopSendingForHangup();
  std::string Target();
  // The first Call-ID seen is the call's: kept, written and told once.
  void LearnCallId(const std::string& callId);
  // Once per call: the media session learns the Call-ID (every time), the
  // scheduled DTMF and the quality tick are armed.
  void OnCallIsActive();
  // A repeating tick: quality to the media session, and the call information
  // pushed after each further 300 s of the call.
  void OnQualityTick();
  // "CallDuration" written and the record handed to the push callback.
  void PushCallInfo();
  std::shared_ptr<SipImpl::TimerData> ArmTimer(std::function<void()> task, uint32_t ms, bool repeat);
  // On the event thread: one event of the library for this session, after
  // the Call-ID is learnt; dropped while shutting down, but the agent's end.
  void OnCallback(int event, int status, const char* phrase, void* handleMagic, sip_t const* sip,
                  tagi_t const* tags);
  // A connected state: the media (re)started from the answer, sending only
  // when the peer takes our audio, or stopped when the audio is inactive.
  void OnConnectedState(VoipEngineRtp::RtpSession& rtp, char const* remoteSdp, int audio, int video,
                        int chat);
  // On the event thread, a connected state while we hang up: no media
  // start, and a BYE when the answer crossed our CANCEL; false otherwise.
  bool AnsweredWhileHangingUp();
  // Logs a change of the library's call state.
  void RecordCallState(int callState);
  // A re-INVITE of this call is only logged: its state event applies it.
  void OnIncomingInvite(int status, const char* phrase, sip_t const* sip, tagi_t const* tags);
  // Throws what the answer's reading or the media session throws.
  void StartMedia(VoipEngineRtp::RtpSession& rtp, char const* remoteSdp, bool send);
  // A 491 to our re-INVITE: its retry armed, or false when none is.
  bool RetryCrossedReinvite();
  void SendCrossedReinviteAgain();
  // Answers a 401 or 407; false when it did not.
  bool Authenticate(Operation& op, sip_t const* sip, tagi_t const* tags);
  void SetCallInfoFlag(const std::string& key, const std::string& value);
  // The agent is gone: the session no longer keeps itself alive.
  void OnAgentGone();

  std::unique_ptr<su_home_s, void (*)(su_home_s*)> home_;
  mutable std::mutex mutex_;
  Waiter done_waiter_{false};
  std::shared_ptr<UserAgent> nua_;
  std::weak_ptr<SipImpl> parent_;
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp_;
  std::string local_ip_;
  std::set<uint16_t> used_ports_;
  std::set<std::shared_ptr<Stun>> pending_stun_;
  std::function<void()> after_stun_;
  std::string rtp_local_ip_;
  uint16_t rtp_port_ = 0;
  uint16_t rtcp_port_ = 0;
  PublicAddress public_rtp_;
  PublicAddress public_rtcp_;
  std::string hint_;
  std::unique_ptr<TransportLibStrings> transport_lib_strings_;
  std::optional<TransportLibSipConfig> transport_lib_sip_config_;
  // The user agent's outbound proxy when SIP runs over the transport library.
  std::unique_ptr<SipPipeAdapter> pipe_adapter_;
  std::string user_agent_;
  // The agent listens for TLS: set up for TLS targets only.
  bool tls_listener_ = false;
  const std::string os_ = "Windows";
  std::shared_ptr<transport::NorvTransport> transport_;
  std::shared_ptr<transport::NorvTransport::Pipeline> callback_sequencer_;
  // WaitForCallEnded drains and stops the sequencer once.
  std::mutex drain_mutex_;
  std::atomic<bool> sequencer_drained_{false};
  SsVoip::HangupCallback hangup_cb_;
  SsVoip::CallIdCallback call_id_cb_;
  std::shared_ptr<CallInfo> call_info_;
  SsVoip::CallInfoCallback call_info_cb_;
  std::shared_ptr<SsVoip::CallQualityObserver> observer_;
  bool counted_ = false;
  bool in_manager_ = false;
  // The certificate folder the user agent was made with, held until teardown.
  std::string certificate_folder_;
  // The call, under mutex_.
  std::string target_;
  std::vector<std::string> headers_;
  bool rtp_over_udp_started_ = false;
  bool rtp_over_mux_started_ = false;
  bool rtp_over_mux_ = false;
  int num_transport_lib_fallbacks_ = 0;
  // 491s in a row to our re-INVITE.
  int crossed_reinvites_ = 0;
  std::shared_ptr<InviteOperation> invite_op_;
  bool invite_pending_ = false;
  // The INVITE's refusal carried a Retry-After.
  bool call_later_ = false;
  // The call was placed and its first INVITE waits for the STUN discovery.
  bool placing_ = false;
  bool await_nua_shutdown_ = false;
  bool active_ = false;
  bool hung_up_ = false;
  // Our CANCEL went and no BYE yet: an answer that crosses it needs one.
  bool cancelled_ = false;
  // A provisional answer to the INVITE came (the library reports none for
  // 100 Trying): our CANCEL went at once, not held until the peer's first
  // answer.
  bool answered_at_all_ = false;
  SessionState state_ = NUA_INIT;
  // The library's call state last seen (its init is 0).
  int last_call_state_ = 0;
  // The answer a provisional response carried: the 200 that follows need
  // not repeat it, and then the media start from this one.
  std::string early_answer_;
  // Retired when the session shuts down.
  std::vector<std::shared_ptr<SipImpl::TimerData>> timers_;
  std::shared_ptr<Timestamp> call_start_;
  int own_error_code_ = 0;
  std::string own_error_msg_;
  std::string call_id_;
  std::shared_ptr<SipSessionImpl> self_;
  std::string last_offer_;
  Credentials credentials_;
};

class SipImpl::SipSessionImpl::Operation {
 public:
  struct Auth {
    std::string scheme;
    std::string realm;
    std::string user;
    std::string password;
    Operation* operation = nullptr;
    // scheme:realm:user:password, as the library takes it.
    std::string ToString() const;
  };

  explicit Operation(SipSessionImpl* session) : session_(session) {}
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  virtual int GetMethod() const = 0;
  virtual nua_handle_s* GetNuaHandle() const = 0;
  // Null when no configured credentials fit the challenge.
  virtual std::shared_ptr<Auth> CreateAuth(const std::string& scheme, const std::string& realm);
  virtual std::shared_ptr<Auth> CreateServerAuth(const std::string& scheme, const std::string& realm) {
    return CreateAuth(scheme, realm);
  }
  virtual nua_handle_s* GetAuthHandle() const = 0;

  // Throws "Invalid url" when the library cannot read the target.
  std::shared_ptr<sip_to_t> CreateTo(const std::string& target);
  void SetProxyAuth(const std::shared_ptr<Auth>& auth);
  void SetServerAuth(const std::shared_ptr<Auth>& auth);
  // True the first time a challenge key (scheme, realm, nonce) is seen.
  bool FirstAnswerTo(const std::string& challenge);
  // A challenge of a realm (its scheme and realm) whose credentials went with
  // the request it answers: true when they were refused (the nonce is not
  // stale). Otherwise the realm's answer is awaited from here on.
  bool CredentialsRefused(const std::string& realm, bool stale);
  // A final answer other than a challenge: the credentials sent were taken.
  void CredentialsTaken();
  SipSessionImpl* GetSession() const { return session_; }

 protected:
  // Under lock_.
  void SetAuth(const std::shared_ptr<Auth>& auth);

  std::string text_;
  SipSessionImpl* session_;
  std::shared_ptr<Auth> proxy_auth_;
  std::shared_ptr<Auth> server_auth_;
  std::mutex lock_;
  std::set<std::string> answered_;
  std::set<std::string> awaiting_;
};

class SipImpl::SipSessionImpl::InviteOperation : public Operation,
                                                 public std::enable_shared_from_this<InviteOperation> {
 public:
  // Destroyed on the SIP event thread, where the library's events reach it.
  static std::shared_ptr<InviteOperation> Make(SipSessionImpl* session);
  ~InviteOperation() override;

  // Throws ExceptionBase<SipSession> "Invalid url". The handle is made on
  // the SIP loop, ahead of any later task; when the library cannot make it
  // the call ends with 1004.
  void Create(const std::string& localUri, const std::string& target, const std::vector<std::string>& headers,
              const VoipEngineSettings& settings);
  int GetMethod() const override;
  // Null until made on the SIP loop.
  nua_handle_s* GetNuaHandle() const override { return handle_; }
  nua_handle_s* GetAuthHandle() const override { return handle_; }
  // On the event thread, once the INVITE has failed: a challenge left
  // unanswered would hold the agent's shutdown back.
  void DestroyHandle();

 private:
  using Operation::Operation;
  std::atomic<nua_handle_s*> handle_{nullptr};
  // Its handles end with it.
  std::shared_ptr<UserAgent> agent_;
};

}  // namespace norv::impl
