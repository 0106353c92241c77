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
#include <vector>

#include "transport/NorvTransport.h"
#include "transport/NorvTransportBridge.h"
#include "voip/SipImpl.h"
#include "voip/SipSession.h"
#include "voip/VoipEngineSettings.h"
#include "voip/Waiter.h"

struct nua_s;
struct su_home_s;

namespace norv::impl {

class SipPipeAdapter;

class SipImpl::SipSessionImpl : public SipSession, public std::enable_shared_from_this<SipSessionImpl> {
 public:
  class Stun;
  // Where STUN saw a local port; port -1 until known.
  struct PublicAddress {
    std::string ip;
    int port = -1;
  };

  // Throws ExceptionBase<SipSession> on failure, leaving no count behind.
  SipSessionImpl(SipImpl& parent, const std::string& hint, bool sipOverTransportLib);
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
  void Hangup(int code, const std::string& reason) override;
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
  void Notify(Notifications notification) override;
  bool IsSipOverTransportLib() override;
  void PostCallbackTask(std::function<void()> task) override;

  // A free UDP port in [low, high] on ip (even only when asked) that this
  // session has not handed out before; nothing stays bound to it. Throws
  // "Unable to find any suatible UDP port to bind to".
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
  std::optional<NorvTransportServerConfig> GetTransportLibSipConfig() const;
  // Set by the parent right after construction.
  void SetRtpSession(std::shared_ptr<VoipEngineRtp::RtpSession> rtp);

  static int InstanceCount();
  // The library's certificate folder for outgoing TLS: the system's
  // authorities and those of extraCaFile (may be empty); empty on failure.
  static std::string PrepareCertificateFolder(const std::string& extraCaFile);

 private:
  struct UserAgent;
  struct TransportLibStrings;
  void CreateUserAgent(const VoipEngineSettings& settings);
  // Shuts the agent down, stops the pipeline and uncounts the session.
  void TearDown();
  // Off the event thread: until the agent is destroyed or the loop gone.
  void WaitForAgentGone();
  void OnStunComplete(const std::shared_ptr<Stun>& stun, bool success, PublicAddress SipSessionImpl::*target);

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
  std::optional<NorvTransportServerConfig> transport_lib_sip_config_;
  // The user agent's outbound proxy when SIP runs over the transport library.
  std::unique_ptr<SipPipeAdapter> pipe_adapter_;
  std::string user_agent_;
  const std::string os_ = "Windows";
  std::shared_ptr<transport::NorvTransport> transport_;
  std::shared_ptr<transport::NorvTransport::Pipeline> callback_sequencer_;
  SsVoip::HangupCallback hangup_cb_;
  SsVoip::CallIdCallback call_id_cb_;
  std::shared_ptr<CallInfo> call_info_;
  SsVoip::CallInfoCallback call_info_cb_;
  std::shared_ptr<SsVoip::CallQualityObserver> observer_;
  bool counted_ = false;
  bool in_manager_ = false;
};

}  // namespace norv::impl
