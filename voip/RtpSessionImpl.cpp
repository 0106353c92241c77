#include "voip/RtpSessionImpl.h"

#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include <webrtc/common_types.h>

#include "log/Exception.h"
#include "log/Log.h"
#include "transport/TransportServerConfig.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoEDtmf.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoEVolumeControl.h"
#include "voice_engine/VoiceChannelTransport.h"
#include "voip/CallInfo.h"
#include "voip/SipSession.h"
#include "voip/TransportProxy.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace norv::impl {
namespace {

using Session = VoipEngineRtp::RtpSession;

#define SESSION_NAME "norv::impl::RtpImpl::RtpSessionImpl::"
#define SESSION_LOG(level, operation) \
  NORV_LOG(norv::log::level, norv::log::GENERAL) << SESSION_NAME operation ": "

// The identity the channel's RTCP reports carry.
constexpr char kRtcpCname[] = "voip@norv-zederid.invalid";
constexpr int kAudioDeviceModuleError = 10028;

// The Windows QoS service type of a setting text; -1 for any other text.
int ServiceType(const std::string& text) {
  if (text == "SERVICETYPE_GUARANTEED") return 3;
  if (text == "SERVICETYPE_CONTROLLEDLOAD") return 2;
  if (text == "SERVICETYPE_QUALITATIVE") return 13;
  if (text == "SERVICETYPE_BESTEFFORT") return 1;
  return -1;
}

// The telephone event of a DTMF character, -1 when there is none.
int DtmfEvent(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '*') return 10;
  if (c == '#') return 11;
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper >= 'A' && upper <= 'D') return 12 + (upper - 'A');
  if (upper == 'F') return 16;
  return -1;
}

VoipEngineRtp::Codec FromInst(int handle, const webrtc::CodecInst& inst) {
  VoipEngineRtp::Codec codec;
  codec.handle = handle;
  codec.id = inst.pltype;
  codec.name = inst.plname;
  codec.hz = inst.plfreq;
  codec.channels = inst.channels;
  return codec;
}

}  // namespace

void RtpImpl::RtpSessionImpl::Channel::Create(webrtc::VoEBase* api) {
  base = api;
  number = api->CreateChannel();
  if (number == -1) NORV_THROW(Session, "webrtc::VoEBase::CreateChannel");
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << SESSION_NAME "Channel::Create: Created RTP channel #" << number;
}

int RtpImpl::RtpSessionImpl::Channel::Close() {
  if (!base || number == -1) return 0;
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << SESSION_NAME "Channel::Close: Closing RTP channel #" << number;
  base->StopReceive(number);
  base->StopSend(number);
  base->StopPlayout(number);
  const int result = base->DeleteChannel(number);
  number = -1;
  base = nullptr;
  return result;
}

RtpImpl::RtpSessionImpl::RtpSessionImpl(std::shared_ptr<RtpImpl> rtp, std::weak_ptr<SipSession> sipSession,
                                        std::string localIp, uint16_t rtpPort, uint16_t rtcpPort)
    : rtp_impl_(std::move(rtp)),
      rtp_receiver_ip_addr_(std::move(localIp)),
      rtp_receiver_port_(rtpPort),
      rtcp_receiver_port_(rtcpPort),
      sip_session_(std::move(sipSession)) {
  call_start_.Now();
  auto& manager = VoipEngineMgr::Instance();
  manager.IncObject(manager.num_rtp_sessions_);
  counted_ = true;
}

RtpImpl::RtpSessionImpl::~RtpSessionImpl() {
  try {
    Close();
  } catch (const std::exception& e) {
    SESSION_LOG(ERROR, "~RtpSessionImpl") << "Caucht exception: " << e.what();
  }
  {
    std::lock_guard<std::mutex> lock(voe_base_mutex_);
    voe_base_.reset();
  }
  if (counted_) {
    auto& manager = VoipEngineMgr::Instance();
    manager.DecObject(manager.num_rtp_sessions_);
  }
  // The channel goes while the media engine still holds the voice engine.
  channel_.Close();
}

void RtpImpl::RtpSessionImpl::Init() {
  {
    std::lock_guard<std::mutex> lock(voe_base_mutex_);
    voe_base_ = std::make_unique<Wrapper<webrtc::VoEBase>>(*rtp_impl_);
  }
  channel_.Create(voe_base_->operator->());
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
    s.aec_mode_ = 1;
    s.aecm_mode_ = 3;
    s.ns_mode_ = 1;
  });
  std::vector<Codec> codecs;
  EnumCodecs(codecs);
  std::ostringstream list;
  WriteCodecs(list, codecs);
  SESSION_LOG(NOTICE, "Init") << "VoIP codecs: " << list.str();
}

void RtpImpl::RtpSessionImpl::GetLocalReceiver(std::string& ip, uint16_t& rtpPort, uint16_t& rtcpPort) {
  if (!voe_base_) NORV_THROW(Session, "No voe_base_");
  if (!native_udp_) return;
  char address[64] = {};
  native_udp_->GetLocalReceiver(rtpPort, rtcpPort, address);
  address[63] = '\0';
  ip = address;
  SESSION_LOG(TRACE1, "GetLocalReceiver") << "GetLocalReceiver(channel=" << channel_.number
                                          << ") returned udpPort=" << rtpPort << ", tcpPort=" << rtcpPort
                                          << ", ipaddr=" << ip;
}

void RtpImpl::RtpSessionImpl::InitComm() {
  std::lock_guard<std::mutex> lock(mutex_);
  InitCommIsLocked();
}

void RtpImpl::RtpSessionImpl::InitCommIsLocked() {
  if (comm_initialized_) return;
  if (!transport_proxy_) {
    std::ostringstream fields;
    fields << "SetLocalReceiver(channel=" << channel_.number << ", rtp_receiver_port_=" << rtp_receiver_port_
           << ", rtcp_receiver_port_=" << rtcp_receiver_port_ << ", rt*p_receiver_ip_addr_=" << rtp_receiver_ip_addr_
           << ")";
    SESSION_LOG(DEBUG, "InitCommIsLocked") << "Calling " << fields.str() << ".";
    SESSION_LOG(DEBUG, "InitCommIsLocked") << "Using legacy UDP transport for VoIP media";
    // The interface stays valid after the holder goes: the media engine,
    // which the session holds longer than the transport, keeps the voice
    // engine.
    Wrapper<webrtc::VoENetwork> network(*rtp_impl_);
    native_udp_ = std::make_shared<webrtc::udp_transport::VoiceChannelTransport>(network.operator->(), channel_.number);
    const char* ip = rtp_receiver_ip_addr_.empty() ? nullptr : rtp_receiver_ip_addr_.c_str();
    if (native_udp_->SetLocalReceiver(ip, rtp_receiver_port_, rtcp_receiver_port_) != 0) {
      SESSION_LOG(ERROR, "InitCommIsLocked") << fields.str() << " failed.";
      NORV_THROW(Session, "SetLocalReceiver");
    }
  }
  comm_initialized_ = true;
}

void RtpImpl::RtpSessionImpl::StartReceive() {
  InitComm();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!transport_proxy_ || external_transport_installed_) {
    receive_pending_ = false;
    if (!receiving_) {
      SESSION_LOG(TRACE1, "StartReceive") << "Starting RTP receive";
      if ((*voe_base_)->StartReceive(channel_.number) != 0) {
        SESSION_LOG(ERROR, "StartReceive") << "StartReceive(channel=" << channel_.number << ") failed.";
        NORV_THROW(Session, "StartReceive");
      }
      receiving_ = true;
    }
  } else {
    receive_pending_ = true;
  }
}

void RtpImpl::RtpSessionImpl::StartSend() {
  InitComm();
  {
    Wrapper<webrtc::VoENetwork> network(*rtp_impl_);
    network->RegisterDeadOrAliveObserver(channel_.number, *this);
  }
  bool reMute = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transport_proxy_ && !external_transport_installed_) {
      send_pending_ = true;
      SESSION_LOG(DEBUG, "StartSend") << "Start send is pending";
      return;
    }
    send_pending_ = false;
    if (sending_) {
      if (IsReceiveOnly()) {
        SESSION_LOG(WARN, "StartSend") << "I'm in receive only mode. I will STOP sending packages in channel "
                                       << channel_.number;
        if ((*voe_base_)->StopSend(channel_.number) != 0) NORV_THROW(Session, "(*voe_base_)->StopSend");
        sending_ = false;
      }
      return;
    }
    if (IsReceiveOnly()) {
      SESSION_LOG(DEBUG, "StartSend") << "I'm in receive only mode. Will not send packages";
      return;
    }
    // Checked before sending starts, so a bad setting leaves nothing running.
    const std::string qos = VoipEngineConfig::Instance().Get(&VoipEngineSettings::qos_);
    const int serviceType = qos.empty() ? 0 : ServiceType(qos);
    if (serviceType < 0) NORV_THROW(Session, "Wrong [Audio]/QOS value: ");
    SESSION_LOG(DEBUG, "StartSend") << "Starting to send RTP packages";
    if ((*voe_base_)->StartSend(channel_.number) != 0) {
      const int error = (*voe_base_)->LastError();
      SESSION_LOG(ERROR, "StartSend") << "StartSend() failed with error " << error;
      if (error == kAudioDeviceModuleError) NORV_THROW(AudioDeviceModuleError, "(*voe_base_)->StartSend");
      NORV_THROW(Session, "(*voe_base_)->StartSend");
    }
    sending_ = true;
    if (!qos.empty()) {
      SESSION_LOG(DEBUG, "StartSend") << "Setting QOS: " << qos << ", st=" << serviceType;
      SESSION_LOG(DEBUG, "StartSend") << "Setting QOS is disabled for the moment.";
    }
    SESSION_LOG(DEBUG, "StartSend") << "Enabling RTCP call reports";
    Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->SetEcMetricsStatus(true);
    {
      Wrapper<webrtc::VoERTP_RTCP> rtcp(*rtp_impl_);
      rtcp->SetRTCP_CNAME(channel_.number, kRtcpCname);
      if (rtcp->SetRTCPStatus(channel_.number, true) != 0) {
        SESSION_LOG(ERROR, "StartSend") << "Failed to enable outgoing RTCP reports on channel " << channel_.number
                                        << ", error=" << (*voe_base_)->LastError();
      }
    }
    Wrapper<webrtc::VoENetwork>(*rtp_impl_)->SetPeriodicDeadOrAliveStatus(channel_.number, true, 2);
    Wrapper<webrtc::VoECallReport>(*rtp_impl_)->ResetCallReportStatistics(channel_.number);
    reMute = mic_muted_;
    sent_packets_ = std::make_shared<int>(0);
    rtp_impl_->StartMonitoringChannel(channel_.number, sent_packets_);
  }
  if (reMute) MuteMic(true);
}

void RtpImpl::RtpSessionImpl::StopSend() {
  std::shared_ptr<int> counter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_pending_ = false;
    if (sending_) {
      SESSION_LOG(DEBUG, "StopSend") << "Stopping to send RTP packages";
      Wrapper<webrtc::VoENetwork>(*rtp_impl_)->DeRegisterDeadOrAliveObserver(channel_.number);
      if ((*voe_base_)->StopSend(channel_.number) != 0) NORV_THROW(Session, "(*voe_base_)->StopSend");
      sending_ = false;
      counter = std::move(sent_packets_);
    }
  }
  if (rtp_impl_) rtp_impl_->StopMonitoringChannel(channel_.number);
  if (!counter) return;
  total_sent_packets_ += *counter;
  SESSION_LOG(NOTICE, "StopSend") << "Channel " << channel_.number << " Sent " << *counter
                                  << " in the current send-session. The total"
                                  << " number of RTP tx packages for this instace of the channel "
                                  << " was " << total_sent_packets_;
  const int total = total_sent_packets_;
  WriteCallInfo("StopSend", [total](CallInfo& info) { info.Set("RtpTxPackets", total); });
}

void RtpImpl::RtpSessionImpl::WriteCallInfo(const char* operation, const std::function<void(CallInfo&)>& write) {
  try {
    auto engine = std::dynamic_pointer_cast<VoipEngine>(VoipEngineMgr::Instance().GetCurrentVoipEngine());
    if (!engine) return;
    write(*engine->GetCallInfo());
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << SESSION_NAME << operation << ": Caucht exception: " << e.what();
  }
}

void RtpImpl::RtpSessionImpl::StartPlaybackAndMisc() {
  SESSION_LOG(TRACE1, "StartPlaybackAndMisc") << "";
  std::lock_guard<std::mutex> lock(mutex_);
  if ((*voe_base_)->StartPlayout(channel_.number) != 0) NORV_THROW(Session, "(*voe_base_)->StartPlayout");
  const std::string folder = VoipEngineConfig::Instance().Get(&VoipEngineSettings::recording_path_);
  if (!folder.empty()) SetRecordingPath(folder);
  UpdateDeviceCallInfo();
  playing_ = true;
}

void RtpImpl::RtpSessionImpl::StopPlayback() {
  SESSION_LOG(TRACE1, "StopPlayback") << "";
  std::lock_guard<std::mutex> lock(mutex_);
  if ((*voe_base_)->StopPlayout(channel_.number) != 0) NORV_THROW(Session, "voe_base->StopPlayout");
  playing_ = false;
}

void RtpImpl::RtpSessionImpl::UpdateDeviceCallInfo() {
  std::string mic, speaker;
  bool micChanged = false, speakerChanged = false;
  {
    Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
    if (mic_device_ != reported_mic_device_) {
      reported_mic_device_ = mic_device_;
      char name[128] = {}, guid[128] = {};
      if (hardware->GetRecordingDeviceName(mic_device_, name, guid) == 0) mic.assign(name, strnlen(name, 128));
      micChanged = true;
    }
    if (speaker_device_ != reported_speaker_device_) {
      reported_speaker_device_ = speaker_device_;
      char name[128] = {}, guid[128] = {};
      if (hardware->GetPlayoutDeviceName(speaker_device_, name, guid) == 0) speaker.assign(name, strnlen(name, 128));
      speakerChanged = true;
    }
  }
  if (!micChanged && !speakerChanged) return;
  WriteCallInfo("UpdateDeviceCallInfo", [&](CallInfo& info) {
    if (micChanged) info.Append("RecordingDevice", mic);
    if (speakerChanged) info.Append("PlayoutDevice", speaker);
  });
}

void RtpImpl::RtpSessionImpl::ConnectTroughMux(const transport::TransportServerConfig& server,
                                               const std::string& finalHost, uint16_t rtpPort, uint16_t rtcpPort,
                                               const std::string& callId, std::function<void(bool)> done) {
  bool installed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    installed = external_transport_installed_;
    external_transport_installed_ = false;
  }
  if (installed) Wrapper<webrtc::VoENetwork>(*rtp_impl_)->DeRegisterExternalTransport(channel_.number);
  auto proxy = std::make_shared<TransportProxy>(rtp_impl_->voiceEngine(), channel_.number);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_proxy_ = proxy;
  }
  SESSION_LOG(NOTICE, "ConnectTroughMux") << "Trying to establish a MUX connection to " << server.serverHost << ":"
                                          << server.serverPort << " with final destination to " << finalHost
                                          << " rtp=" << rtpPort << " and rtcp=" << rtcpPort;
  proxy->Connect(server, finalHost, rtpPort, rtcpPort, callId, std::move(done));
}

void RtpImpl::RtpSessionImpl::SetSendDestination(std::string ip, uint16_t rtpPort, uint16_t rtcpPort) {
  SESSION_LOG(DEBUG, "SetSendDestination") << "Setting remote RDP endpont to " << ip << ":" << rtpPort
                                           << ", rtcpPort=" << rtcpPort;
  std::shared_ptr<TransportProxy> proxy;
  std::shared_ptr<webrtc::udp_transport::VoiceChannelTransport> udp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy = transport_proxy_;
    udp = native_udp_;
  }
  if (!proxy) {
    if (!udp) NORV_THROW(Session, "native_udp_ is not instatiated!");
    if (udp->SetSendDestination(ip.c_str(), rtpPort, rtcpPort) != 0) NORV_THROW(Session, "SetSendDestination");
    return;
  }
  if (proxy->finalConnectPending_) {
    auto self = shared_from_this();
    proxy->FinalConnect(ip, rtpPort, rtcpPort, [self](bool success) { self->OnFinalConnect(success); });
  }
}

void RtpImpl::RtpSessionImpl::OnFinalConnect(bool success) {
  if (!success) {
    SESSION_LOG(ERROR, "OnFinalConnect") << "The RTP/RTCP connection trough the Transport Library MUX FAILED";
    // Dead-stream sampling only starts once sending runs over the proxy, so
    // without this the call would stay up silently.
    std::shared_ptr<SipSession> sip;
    if (IsClosed()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (no_rtp_notified_) return;
      no_rtp_notified_ = true;
      sip = sip_session_.lock();
    }
    if (sip) std::thread([sip] { sip->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL); }).detach();
    return;
  }
  SESSION_LOG(NOTICE, "OnFinalConnect") << "The RTP/RTCP connection trough the Transport Library MUX succeeded";
  std::shared_ptr<TransportProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy = transport_proxy_;
  }
  if (!proxy) return;
  try {
    SESSION_LOG(DEBUG, "OnFinalConnect") << "Installing Transport layer in WebRTC";
    Wrapper<webrtc::VoENetwork> network(*rtp_impl_);
    proxy->Start();
    network->RegisterExternalTransport(channel_.number, *proxy);
    bool sendPending, receivePending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      external_transport_installed_ = true;
      sendPending = send_pending_;
      receivePending = receive_pending_;
    }
    if (sendPending) StartSend();
    if (receivePending) StartReceive();
  } catch (const std::exception& e) {
    SESSION_LOG(ERROR, "OnFinalConnect") << "Caught exception: " << e.what();
  }
}

void RtpImpl::RtpSessionImpl::OnCallIsActive(const std::string& callId) {
  std::shared_ptr<TransportProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy = transport_proxy_;
  }
  if (!proxy) return;
  try {
    proxy->SendMetadataToServer({{"call-id", callId}});
  } catch (const std::exception& e) {
    SESSION_LOG(WARN, "OnCallIsActive") << "Caught exception from transport proxy: " << e.what();
  }
}

bool RtpImpl::RtpSessionImpl::ParseIpPort(std::string& ip, int& rtpPort, int& rtcpPort) {
  static const std::regex pattern(R"(^(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5}|\w{1,10})$)");
  std::shared_ptr<TransportProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy = transport_proxy_;
  }
  if (!proxy || !proxy->IsOpen()) return false;
  const std::string rtpText = proxy->GetRtpEndpoint(), rtcpText = proxy->GetRtcpEndpoint();
  std::smatch rtp, rtcp;
  if (!std::regex_match(rtpText, rtp, pattern) || !std::regex_match(rtcpText, rtcp, pattern)) return false;
  int rtpNumber, rtcpNumber;
  // A word, or a number no port can have, is no address the SDP can carry.
  const auto port = [](const std::string& text, int& number) {
    return boost::conversion::try_lexical_convert(text, number) && number >= 0 && number <= 65535;
  };
  if (!port(rtp[2].str(), rtpNumber) || !port(rtcp[2].str(), rtcpNumber)) return false;
  ip = rtp[1].str();
  rtpPort = rtpNumber;
  rtcpPort = rtcpNumber;
  return true;
}

bool RtpImpl::RtpSessionImpl::IsReceiveOnly() { return mic_device_ == -9; }

void RtpImpl::RtpSessionImpl::SetCallStartTime(const Timestamp& start) { call_start_ = start; }

bool RtpImpl::RtpSessionImpl::IsClosed() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  return closed_;
}

void RtpImpl::RtpSessionImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (closed_) {
      SESSION_LOG(DEBUG, "Close") << "Already closed";
      return;
    }
    closed_ = true;
  }
  // Each step runs even when an earlier one failed: the transport and the
  // playout are released whatever the engine answered.
  const auto step = [](const std::function<void()>& run) {
    try {
      run();
    } catch (const std::exception& e) {
      SESSION_LOG(ERROR, "Close") << "Caucht exception: " << e.what();
    }
  };
  step([this] { StopSend(); });
  step([this] { FinishCallReport(false); });
  step([this] { StopDebugRecording(); });
  step([this] {
    std::shared_ptr<TransportProxy> proxy;
    std::shared_ptr<webrtc::udp_transport::VoiceChannelTransport> udp;
    bool installed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      proxy = std::move(transport_proxy_);
      udp = std::move(native_udp_);
      installed = external_transport_installed_;
      external_transport_installed_ = false;
    }
    if (proxy) {
      SESSION_LOG(DEBUG, "Close") << "Closing transport proxy";
      // The engine stops using the proxy before the proxy lets go of it.
      if (installed) {
        SESSION_LOG(DEBUG, "Close") << "Calling DeRegisterExternalTransport()";
        Wrapper<webrtc::VoENetwork>(*rtp_impl_)->DeRegisterExternalTransport(channel_.number);
      }
      proxy->Close();
    } else {
      SESSION_LOG(DEBUG, "Close") << "Closing native UDP transport";
    }
  });
  step([this] { StopPlayback(); });
}

void RtpImpl::RtpSessionImpl::EnumCodecs(std::vector<Codec>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (codecs_.empty()) {
    Wrapper<webrtc::VoECodec> codec(*rtp_impl_);
    const int count = codec->NumOfCodecs();
    for (int i = 0; i < count; ++i) {
      webrtc::CodecInst inst;
      std::memset(&inst, 0, sizeof inst);
      if (codec->GetCodec(i, inst) != 0) NORV_THROW(Session, "voe_codec->GetCodec");
      inst.plname[sizeof inst.plname - 1] = '\0';
      codec_handles_[inst.pltype] = i;
      codecs_.push_back(FromInst(i, inst));
      SESSION_LOG(DEBUG, "EnumCodecs") << "Codec " << i << " " << codecs_.back().ToString(true);
    }
  }
  out = codecs_;
}

int RtpImpl::RtpSessionImpl::GetCodecHandleFromId(int payloadType) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = codec_handles_.find(payloadType);
    if (found != codec_handles_.end()) return found->second;
  }
  SESSION_LOG(ERROR, "GetCodecHandleFromId") << "No codec handle corresponds with id " << payloadType;
  NORV_THROW(Session, "Invalid codec ID");
}

int RtpImpl::RtpSessionImpl::GetCodecIdFromHandle(int codecHandle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, handle] : codec_handles_)
      if (handle == codecHandle) return id;
  }
  SESSION_LOG(ERROR, "GetCodecIdFromHandle") << "No codec handle corresponds handle id " << codecHandle;
  NORV_THROW(Session, "Invalid codec handle");
}

int RtpImpl::RtpSessionImpl::GetCodecIdFromName(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Codec& codec : codecs_)
      if (codec.ToString(true, true) == text) return codec.id;
  }
  SESSION_LOG(ERROR, "GetCodecIdFromName") << "No codec handle corresponds to name " << text;
  NORV_THROW(Session, "Invalid codec name");
}

int RtpImpl::RtpSessionImpl::SetCodec(int codecHandle) {
  SESSION_LOG(DEBUG, "SetCodec") << "Setting Codec to handle=" << codecHandle
                                 << ". (Note - this is not the same number as the codec id in the SDP 'm=' "
                                    "declaration).";
  webrtc::CodecInst inst;
  std::memset(&inst, 0, sizeof inst);
  {
    Wrapper<webrtc::VoECodec> codec(*rtp_impl_);
    if (codec->GetCodec(codecHandle, inst) != 0) NORV_THROW(Session, "voe_codec->GetCodec");
    inst.plname[sizeof inst.plname - 1] = '\0';
    if (codec->SetSendCodec(channel_.number, inst) != 0) NORV_THROW(Session, "voe_codec->SetSendCodec");
  }
  const std::string name = std::string(inst.plname) + "/" + std::to_string(inst.plfreq);
  WriteCallInfo("SetCodec", [&name](CallInfo& info) { info.Set("SendCodec", name); });
  SESSION_LOG(DEBUG, "SetCodec") << "Codec set to " << name << " id=" << inst.pltype << ", handle=" << codecHandle;
  SESSION_LOG(WARN, "SetCodec") << "Disabeling VAD [to avoid problems with media Proxy dropping us]";
  Wrapper<webrtc::VoECodec>(*rtp_impl_)->SetVADStatus(channel_.number, false, webrtc::kVadConventional, false);
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  if (inst.plfreq > 8000) {
    SESSION_LOG(DEBUG, "SetCodec") << "Setting AGC to wideband defaults";
    return SetAgc(settings.automatic_gain_control_, settings.agc_gain_wide_db_);
  }
  SESSION_LOG(DEBUG, "SetCodec") << "Setting AGC to narrowband defaults";
  return SetAgc(settings.automatic_gain_control_, settings.agc_gain_narrow_db_);
}

int RtpImpl::RtpSessionImpl::GetSendCodecName(std::string& out) {
  Wrapper<webrtc::VoECodec> codec(*rtp_impl_);
  webrtc::CodecInst inst;
  std::memset(&inst, 0, sizeof inst);
  if (codec->GetSendCodec(channel_.number, inst) == 0) {
    inst.plname[sizeof inst.plname - 1] = '\0';
    out = std::string(inst.plname) + " " + std::to_string(inst.plfreq);
  }
  return 0;
}

void RtpImpl::RtpSessionImpl::DialDtmf(const std::string& digits) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "Dialing (with DTMF): " << digits;
  Wrapper<webrtc::VoEDtmf> dtmf(*rtp_impl_);
  for (const char c : digits) {
    const int code = static_cast<unsigned char>(c);
    const int event = DtmfEvent(c);
    if (event < 0) {
      SESSION_LOG(ERROR, "DialDtmf") << "Unsupported DTMF character ascii=" << code;
      NORV_THROW(Session, "Unsupported DTMF character");
    }
    SESSION_LOG(TRACE1, "DialDtmf") << "Dialng DTMF code=" << event << " for char '" << c << "', ascii=" << code;
    if (dtmf->SendTelephoneEvent(channel_.number, event, true, 160, 10) != 0) {
      SESSION_LOG(ERROR, "DialDtmf") << "SendTelephoneEvent failed on event=" << event << ", ascii=" << code;
      NORV_THROW(Session, "wrapper->SendTelephoneEvent()");
    }
  }
}

// The operations below come with the audio-device, processing and quality
// work; until then they record what the session itself needs and return.

int RtpImpl::RtpSessionImpl::SetInputDevice(int micHandle) {
  SESSION_LOG(DEBUG, "SetInputDevice") << "micHandle=" << micHandle;
  mic_device_ = micHandle;
  return 0;
}

int RtpImpl::RtpSessionImpl::SetOutputDevice(int speakerHandle) {
  SESSION_LOG(DEBUG, "SetOutputDevice") << "speakerHandle=" << speakerHandle;
  speaker_device_ = speakerHandle;
  return 0;
}

int RtpImpl::RtpSessionImpl::SetAecBasedOnDevice() {
  SESSION_LOG(TRACE1, "SetAecBasedOnDevice") << "";
  return 0;
}

int RtpImpl::RtpSessionImpl::ToggleSpeakerphone() {
  SESSION_LOG(TRACE1, "ToggleSpeakerphone") << "";
  return 0;
}

void RtpImpl::RtpSessionImpl::FinishCallReport(bool skipReport) {
  SESSION_LOG(TRACE1, "FinishCallReport") << "skip=" << skipReport;
}

void RtpImpl::RtpSessionImpl::SetAec(bool enable) { SESSION_LOG(TRACE1, "SetAec") << "enable=" << enable; }

int RtpImpl::RtpSessionImpl::SetNs(bool enable) {
  SESSION_LOG(TRACE1, "SetNs") << "enable=" << enable;
  return 0;
}

int RtpImpl::RtpSessionImpl::SetAgc(bool enable, int gainDb) {
  SESSION_LOG(TRACE1, "SetAgc") << "enable=" << enable << ", gain=" << gainDb;
  return 0;
}

void RtpImpl::RtpSessionImpl::StartDebugRecording(const std::string& fileName) {
  SESSION_LOG(TRACE1, "StartDebugRecording") << fileName;
}

void RtpImpl::RtpSessionImpl::StopDebugRecording() { SESSION_LOG(TRACE1, "StopDebugRecording") << ""; }

void RtpImpl::RtpSessionImpl::SetRecordingPath(const std::string& folder) {
  SESSION_LOG(TRACE1, "SetRecordingPath") << folder;
}

int RtpImpl::RtpSessionImpl::SetPlaybackPath(const std::string& file, bool, bool, int, float) {
  SESSION_LOG(TRACE1, "SetPlaybackPath") << file;
  return 0;
}

void RtpImpl::RtpSessionImpl::MuteMic(bool mute) {
  SESSION_LOG(DEBUG, "MuteMic") << "mute=" << mute;
  mic_muted_ = mute;
  Wrapper<webrtc::VoEVolumeControl>(*rtp_impl_)->SetInputMute(channel_.number, mute);
}

int RtpImpl::RtpSessionImpl::SetMicGain(int percent) {
  SESSION_LOG(TRACE1, "SetMicGain") << percent;
  return 0;
}

int RtpImpl::RtpSessionImpl::SetSpeakerVolume(unsigned percent) {
  SESSION_LOG(TRACE1, "SetSpeakerVolume") << percent;
  return 0;
}

int RtpImpl::RtpSessionImpl::StartPlayingFileLocally(const std::string& file) {
  SESSION_LOG(TRACE1, "StartPlayingFileLocally") << file;
  return 0;
}

int RtpImpl::RtpSessionImpl::StopPlayingFileLocally() {
  SESSION_LOG(TRACE1, "StopPlayingFileLocally") << "";
  return 0;
}

int RtpImpl::RtpSessionImpl::GetAudioLevels(int& speakerLevel, int& micLevel) {
  speakerLevel = micLevel = 0;
  return 0;
}

void RtpImpl::RtpSessionImpl::GetDefaultMicrophone(int& handle, int& gainPercent) {
  handle = -1;
  gainPercent = 50;
}

void RtpImpl::RtpSessionImpl::GetDefaultSpeaker(int& handle, int& volumePercent) {
  handle = -1;
  volumePercent = 50;
}

int RtpImpl::RtpSessionImpl::ReportQuality() {
  SESSION_LOG(TRACE1, "ReportQuality") << "";
  return 0;
}

int RtpImpl::RtpSessionImpl::ResetAudioAfterFailure() {
  SESSION_LOG(TRACE1, "ResetAudioAfterFailure") << "";
  return 0;
}

void RtpImpl::RtpSessionImpl::OnPeriodicDeadOrAlive(int channel, bool alive) {
  SESSION_LOG(TRACE2, "OnPeriodicDeadOrAlive") << "channel=" << channel << ", alive=" << alive;
}

}  // namespace norv::impl
