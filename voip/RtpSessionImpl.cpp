/*
 * Runs the media of one call on a single voice-engine channel: codec, devices, gain, transport,
 * quality reports, and the watches for dead streams and silent microphones. Init creates the
 * channel and must precede whatever uses it. StartReceive and StartSend bring up native UDP on
 * demand or, with a proxy not yet connected, leave a pending mark that OnFinalConnect redeems.
 * mutex_ guards the transport pointers and start/stop flags, while the modes live in the
 * process-wide VoipEngineConfig. A device failure rebuilds the channel from remembered state;
 * Close tears the session down once, in a fixed order.
 */
#include "voip/RtpSessionImpl.h"

#include <boost/lexical_cast.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include <webrtc/common_types.h>

#include "log/Exception.h"
#include "log/Log.h"
#include "platform/Fs.h"
#include "transport/TransportServerConfig.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoEDtmf.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoENetEqStats.h"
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
// The operation must be a string literal here, because it is joined to the prefix and the ": " by
// literal concatenation. A name held in a variable needs SESSION_LOG_AT, which streams it instead.
#define SESSION_LOG(level, operation) \
  NORV_LOG(norv::log::level, norv::log::GENERAL) << SESSION_NAME operation ": "
// The same for an operation name known only at run time.
#define SESSION_LOG_AT(level, operation) \
  NORV_LOG(norv::log::level, norv::log::GENERAL) << SESSION_NAME << (operation) << ": "

// The identity the channel's RTCP reports carry.
constexpr char kRtcpCname[] = "voip@norv-zederid.invalid";
// StartSend turns this one voice-engine error into AudioDeviceModuleError, so that a caller can
// tell a broken audio device from any other failure to send.
constexpr int kAudioDeviceModuleError = 10028;

// The Windows QoS service type of a setting text; -1 for any other text.
int ServiceType(const std::string& text) {
  // The comparison is exact, so a lower-case or padded name falls through to -1 and makes
  // StartSend throw. An empty text would do the same, which is why StartSend handles that case
  // before asking.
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
  // toupper is undefined for negative values other than EOF, and a plain char above 127 can be
  // negative, hence the detour through unsigned char.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The letters follow the twelve events 0 to 11 of the digits, star and hash: 'b' is raised to
  // 'B' and gives 12 + 1 = 13.
  if (upper >= 'A' && upper <= 'D') return 12 + (upper - 'A');
  // Event 16 is the hook flash of the telephone-event standard. 'E' has no event and ends at -1
  // like any other character.
  if (upper == 'F') return 16;
  return -1;
}

// The handle is the codec's index in the engine's list, the id its RTP payload type; SetCodec
// takes the first, the SDP carries the second. plname is copied as a C string, so the caller must
// have terminated it.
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

// Gathers microphone levels in a window and returns true when the window closes with both mean and
// standard deviation below 300. The window is static, so all sessions of the process feed the same
// one. For example, levels 100, 200 and 300 give mean 200 and deviation 81 (the root of 20000 /
// 3), which counts as silent.
bool SetMicStat(int level) {
  constexpr size_t kKept = 100;
  static std::mutex mutex;
  static std::vector<int16_t> samples;
  static bool started = false;
  static Timestamp last;
  std::lock_guard<std::mutex> lock(mutex);
  Timestamp now;
  now.Now();
  // The first call only opens the window: with last equal to now the elapsed time is 0, so it
  // stores its sample and returns false.
  if (!started) {
    started = true;
    last = now;
    samples.reserve(kKept);
  }
  // Once 100 levels are kept, later ones are dropped until the window closes. Polled every 10 ms,
  // for instance, only the first second of the window is judged.
  if (samples.size() < kKept) samples.push_back(static_cast<int16_t>(level));
  const int64_t elapsed = Timestamp::Difference(now, last);
  // Time alone closes the window, not the number of samples. It closes on the first call after
  // more than 2950 ms, so a caller that polls rarely gets a longer window with fewer samples; the
  // log line gives the real length.
  if (elapsed <= 2950) return false;
  // 64-bit sums: a hundred squares of 16-bit levels do not fit 32 bits.
  bool silent = false;
  if (!samples.empty()) {
    uint64_t sum = 0;
    for (int16_t sample : samples) sum += static_cast<uint64_t>(static_cast<int64_t>(sample));
    const uint64_t mean = sum / samples.size();
    // Whole-number division drops the fraction, and the deviation below is measured from that
    // truncated mean: levels 1 and 2 give mean 1, squares 0 + 1 and a deviation of 0.
    uint64_t squares = 0;
    for (int16_t sample : samples) {
      const int64_t d = static_cast<int64_t>(sample) - static_cast<int64_t>(mean);
      squares += static_cast<uint64_t>(d * d);
    }
    const auto deviation = static_cast<uint64_t>(std::sqrt(static_cast<double>(squares) / samples.size()));
    // A low mean alone does not prove silence. With 99 levels of 0 and one of 20000 the mean is
    // 200, but the deviation is 1989, so a single burst of sound keeps the window from counting as
    // silent.
    if (mean < 300 && deviation < 300) {
      std::ostringstream line;
      line << "Mic level avg: " << mean << " [StdDev: " << deviation << ", " << elapsed << "ms, data("
           << samples.size() << ") ";
      for (int16_t sample : samples) line << sample << " ";
      line << "]";
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::SetMicStat: " << line.str();
      silent = true;
    }
  }
  // The next window starts at this call, whether or not this one was silent.
  last = now;
  samples.clear();
  return silent;
}

// Keeps the raw interface pointer besides the number, because Close still calls through it after
// the session has dropped its own wrapper. That works as long as the media engine keeps the voice
// engine alive. When creation fails, number stays at -1 and Close has nothing to do.
void RtpImpl::RtpSessionImpl::Channel::Create(webrtc::VoEBase* api) {
  base = api;
  number = api->CreateChannel();
  if (number == -1) NORV_THROW(Session, "webrtc::VoEBase::CreateChannel");
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << SESSION_NAME "Channel::Create: Created RTP channel #" << number;
}

// Stops all three directions before deleting the channel and ignores their results, since some may
// not be running. Clearing number and base makes a second call return 0 without touching the
// engine, which matters because both the rebuild after a failure and the destructor call this.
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

// Registers the session with the manager but makes no channel; that is left to Init, which may
// throw. Until SetCallStartTime is called, the call's length is measured from here. counted_
// records that the destructor owes the matching DecObject.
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

// Close has to run while voe_base_ still exists, because StopSend and StopPlayback call through
// it. Only then may the wrapper go, followed by the object count and last the channel. Exceptions
// end here, as one leaving a destructor would terminate the process.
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

// Makes the channel, sets the default modes, applies the override file and loads the codec list,
// in that order. ResetAudioAfterFailure calls it again for a new channel, so it must also work on
// a session that has already run; the old channel has to be closed by then, or its number would be
// lost.
void RtpImpl::RtpSessionImpl::Init() {
  {
    std::lock_guard<std::mutex> lock(voe_base_mutex_);
    voe_base_ = std::make_unique<Wrapper<webrtc::VoEBase>>(*rtp_impl_);
  }
  channel_.Create(voe_base_->operator->());
  // These defaults must be stored before ProcessConfigFile, which acts only on differences from
  // the settings. With "AEC AECM" in the file, mode 4 differs from the 1 stored here and is
  // applied, while "AECM SPEAKER" equals the 3 stored here and changes nothing.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
    s.aec_mode_ = 1;
    s.aecm_mode_ = 3;
    s.ns_mode_ = 1;
  });
  ProcessConfigFile();
  // More than preparation for the log line: this fills codecs_ and codec_handles_, which the
  // lookups by id, handle and name search but never fill themselves.
  std::vector<Codec> codecs;
  EnumCodecs(codecs);
  std::ostringstream list;
  WriteCodecs(list, codecs);
  SESSION_LOG(NOTICE, "Init") << "VoIP codecs: " << list.str();
}

// Reports the address and ports the native UDP transport is bound to. Without such a transport the
// three outputs are left as they were, so the caller has to preset them.
void RtpImpl::RtpSessionImpl::GetLocalReceiver(std::string& ip, uint16_t& rtpPort, uint16_t& rtcpPort) {
  if (!voe_base_) NORV_THROW(Session, "No voe_base_");
  if (!native_udp_) return;
  char address[64] = {};
  native_udp_->GetLocalReceiver(rtpPort, rtcpPort, address);
  // Ends the text inside the buffer whatever the transport wrote there, before it is read as a C
  // string.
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

// The caller must hold mutex_; InitComm is the entry that takes it. The work is done once, until
// ResetAudioAfterFailure clears comm_initialized_. With a proxy there are no local ports to bind,
// so only the flag is set.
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
  // Reached only when the ports are bound or a proxy makes them unnecessary. After a throw the
  // flag is still false, and the next call tries again.
  comm_initialized_ = true;
}

// Starts receiving, or notes the wish when a proxy exists that the engine does not use yet. A
// repeated call leaves a running receive alone but still sets the dead-stream counters to 0, so
// the watch begins afresh. InitComm is called before the lock is taken because it locks mutex_
// itself.
void RtpImpl::RtpSessionImpl::StartReceive() {
  dead_count_ = 0;
  alive_count_ = 0;
  notified_dead_count_ = 0;
  InitComm();
  std::lock_guard<std::mutex> lock(mutex_);
  // True for native UDP at once, and for a proxy only after OnFinalConnect has registered it with
  // the engine. Otherwise the pending mark makes OnFinalConnect call this method again.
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

// Starts sending together with the RTCP reports, the liveness samples and the watchdog on outgoing
// packets. It ends early when a proxy is not ready, when the session is receive-only or when
// sending already runs, so it can be called again at any time, for instance after the microphone
// was changed.
void RtpImpl::RtpSessionImpl::StartSend() {
  InitComm();
  {
    // The observer is registered before the periodic sampling is switched on further down, so the
    // first sample already finds it.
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
    // The one thing left to do for a running send is to stop it when the microphone has since been
    // set to none. A call with a microphone returns without touching the engine.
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
    // An empty setting is allowed and bypasses the lookup as 0, so that below 0 is left to mean
    // one thing: a name ServiceType does not know.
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
    // The service type is checked and logged only; no engine call receives it.
    if (!qos.empty()) {
      SESSION_LOG(DEBUG, "StartSend") << "Setting QOS: " << qos << ", st=" << serviceType;
      SESSION_LOG(DEBUG, "StartSend") << "Setting QOS is disabled for the moment.";
    }
    SESSION_LOG(DEBUG, "StartSend") << "Enabling RTCP call reports";
    Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->SetEcMetricsStatus(true);
    {
      Wrapper<webrtc::VoERTP_RTCP> rtcp(*rtp_impl_);
      rtcp->SetRTCP_CNAME(channel_.number, kRtcpCname);
      // Missing reports do not prevent audio, so a refusal is logged and the start goes on instead
      // of throwing.
      if (rtcp->SetRTCPStatus(channel_.number, true) != 0) {
        SESSION_LOG(ERROR, "StartSend") << "Failed to enable outgoing RTCP reports on channel " << channel_.number
                                        << ", error=" << (*voe_base_)->LastError();
      }
    }
    // Asks for a sample every 2 seconds. OnPeriodicDeadOrAlive turns its count into seconds with
    // dead * 2, so the two places have to change together.
    Wrapper<webrtc::VoENetwork>(*rtp_impl_)->SetPeriodicDeadOrAliveStatus(channel_.number, true, 2);
    Wrapper<webrtc::VoECallReport>(*rtp_impl_)->ResetCallReportStatistics(channel_.number);
    // Only noted here: MuteMic locks mutex_ itself, so calling it inside this block would
    // deadlock. It runs after the block, when sending_ is already true and the mute therefore
    // reaches the engine.
    reMute = mic_muted_;
    // Each send run gets a fresh counter. The session owns it and the media engine receives only a
    // weak reference, so the watchdog cannot keep a finished run's counter alive.
    sent_packets_ = std::make_shared<int>(0);
    rtp_impl_->StartMonitoringChannel(channel_.number, sent_packets_);
  }
  if (reMute) MuteMic(true);
}

// Ends the current send run and adds its packets to the total of the session: runs of 500 and 300
// packets are reported as 500, then 800. When the engine refuses to stop, this throws with
// sending_ still true and the counter in place, so a later call tries again.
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
  // Monitoring ends before the counter is read, and outside mutex_. Read earlier, the count could
  // miss packets sent in between.
  if (rtp_impl_) rtp_impl_->StopMonitoringChannel(channel_.number);
  // Null when nothing was being sent, so stopping twice neither adds to the total nor writes the
  // call information again.
  if (!counter) return;
  total_sent_packets_ += *counter;
  SESSION_LOG(NOTICE, "StopSend") << "Channel " << channel_.number << " Sent " << *counter
                                  << " in the current send-session. The total"
                                  << " number of RTP tx packages for this instace of the channel "
                                  << " was " << total_sent_packets_;
  const int total = total_sent_packets_;
  WriteCallInfo("StopSend", [total](CallInfo& info) { info.Set("RtpTxPackets", total); });
}

// Runs write on the current engine's call information. That record is a by-product of the call, so
// a missing engine is passed over and an exception is logged, never handed to the caller. The
// operation only names the caller in the log.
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

// Starts playout, the optional WAV recording and the microphone check, all under mutex_. The
// helpers called here must therefore not lock mutex_ themselves. playing_ is set last, so after a
// throw a rebuild does not count playout as running.
void RtpImpl::RtpSessionImpl::StartPlaybackAndMisc() {
  SESSION_LOG(TRACE1, "StartPlaybackAndMisc") << "";
  std::lock_guard<std::mutex> lock(mutex_);
  if ((*voe_base_)->StartPlayout(channel_.number) != 0) NORV_THROW(Session, "(*voe_base_)->StartPlayout");
  const std::string folder = VoipEngineConfig::Instance().Get(&VoipEngineSettings::recording_path_);
  if (!folder.empty()) SetRecordingPath(folder);
  UpdateDeviceCallInfo();
  StartMicLevelCheck();
  playing_ = true;
}

// Throws with playing_ unchanged when the engine refuses, so the flag keeps saying what the engine
// was last known to do.
void RtpImpl::RtpSessionImpl::StopPlayback() {
  SESSION_LOG(TRACE1, "StopPlayback") << "";
  std::lock_guard<std::mutex> lock(mutex_);
  if ((*voe_base_)->StopPlayout(channel_.number) != 0) NORV_THROW(Session, "voe_base->StopPlayout");
  playing_ = false;
}

// Appends a device to the call information only when its handle differs from the one last
// reported, so restarting playout on the same devices adds nothing. A device whose name cannot be
// read still counts as reported and is appended with an empty name.
void RtpImpl::RtpSessionImpl::UpdateDeviceCallInfo() {
  std::string mic, speaker;
  bool micChanged = false, speakerChanged = false;
  {
    Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
    if (mic_device_ != reported_mic_device_) {
      reported_mic_device_ = mic_device_;
      char name[128] = {}, guid[128] = {};
      // strnlen bounds the copy to the buffer even when the name fills all 128 bytes without a
      // terminator.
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

// Puts a new proxy in place of the transport and starts connecting it to the server; done receives
// the result of that step. The old proxy is taken out of the engine before it is replaced, because
// the engine would otherwise keep using an object the session has let go. The leg to the far end
// follows in SetSendDestination.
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
  // Called without mutex_, so a done callback that runs at once can still call into the session.
  proxy->Connect(server, finalHost, rtpPort, rtcpPort, callId, std::move(done));
}

// Stores the far end first, since ResetAudioAfterFailure needs it to point a rebuilt channel
// there. On native UDP it takes effect immediately, and InitComm must have made the transport.
// With a proxy it begins the final connection if that is still outstanding; otherwise the address
// is only remembered.
void RtpImpl::RtpSessionImpl::SetSendDestination(std::string ip, uint16_t rtpPort, uint16_t rtcpPort) {
  SESSION_LOG(DEBUG, "SetSendDestination") << "Setting remote RDP endpont to " << ip << ":" << rtpPort
                                           << ", rtcpPort=" << rtcpPort;
  std::shared_ptr<TransportProxy> proxy;
  std::shared_ptr<webrtc::udp_transport::VoiceChannelTransport> udp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy = transport_proxy_;
    udp = native_udp_;
    has_remote_ = true;
    remote_ip_ = ip;
    remote_rtp_port_ = rtpPort;
    remote_rtcp_port_ = rtcpPort;
  }
  if (!proxy) {
    if (!udp) NORV_THROW(Session, "native_udp_ is not instatiated!");
    if (udp->SetSendDestination(ip.c_str(), rtpPort, rtcpPort) != 0) NORV_THROW(Session, "SetSendDestination");
    return;
  }
  if (proxy->finalConnectPending_) {
    // The callback holds a strong reference, so the session stays alive while the proxy may still
    // report the outcome.
    auto self = shared_from_this();
    proxy->FinalConnect(ip, rtpPort, rtcpPort, [self](bool success) { self->OnFinalConnect(success); });
  }
}

// Receives the outcome of the proxy's last leg. On success the proxy becomes the engine's
// transport and any start left pending is carried out. On failure the SIP call is told once that
// no RTP arrived, unless the session is already closed.
void RtpImpl::RtpSessionImpl::OnFinalConnect(bool success) {
  if (!success) {
    SESSION_LOG(ERROR, "OnFinalConnect") << "The RTP/RTCP connection trough the Transport Library MUX FAILED";
    // Dead-stream sampling only starts once sending runs over the proxy, so
    // without this the call would stay up silently.
    std::shared_ptr<SipSession> sip;
    if (IsClosed()) return;
    {
      // The mark is set in the same locked step that tests it, so two failures reported at the
      // same time lead to one notice.
      std::lock_guard<std::mutex> lock(mutex_);
      if (no_rtp_notified_) return;
      no_rtp_notified_ = true;
      sip = sip_session_.lock();
    }
    if (!sip) return;
    try {
      // The notice runs on its own thread, so SIP work cannot hold up the proxy's callback. The
      // captured pointer keeps the SIP session alive until Notify returns.
      std::thread([sip] { sip->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL); }).detach();
    } catch (const std::system_error& e) {
      // The next failure report tries again.
      SESSION_LOG(ERROR, "OnFinalConnect") << "Cannot tell the SIP call that no RTP arrived: " << e.what();
      std::lock_guard<std::mutex> lock(mutex_);
      no_rtp_notified_ = false;
    }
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
    // Started before it is registered, because the engine may send through the proxy as soon as it
    // knows it.
    proxy->Start();
    network->RegisterExternalTransport(channel_.number, *proxy);
    bool sendPending, receivePending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Must be set before the two starts below, which would otherwise find the proxy not
      // installed and mark themselves pending again. They are called after the lock is released
      // because both take mutex_.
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

// Sends the call's id to the proxy's server as metadata. A call on native UDP has no such server
// and nothing is sent; a failure costs only the metadata, so it is logged and the call goes on.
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

// Splits the endpoints the open proxy reports into one address and two ports for the SDP. The
// outputs are written only when both endpoints parse, so false leaves them untouched. The address
// comes from the RTP endpoint; the RTCP endpoint contributes just its port.
bool RtpImpl::RtpSessionImpl::ParseIpPort(std::string& ip, int& rtpPort, int& rtcpPort) {
  // This checks the shape only: four groups of one to three digits, a colon, and then either
  // digits or a word of up to ten characters. Whether the last part is a usable port is decided by
  // the conversion below.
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
    // The conversion reports failure instead of throwing and takes no trailing text. "70000"
    // passes the pattern with its five digits but is turned down here by the upper bound.
    return boost::conversion::try_lexical_convert(text, number) && number >= 0 && number <= 65535;
  };
  if (!port(rtp[2].str(), rtpNumber) || !port(rtcp[2].str(), rtcpNumber)) return false;
  ip = rtp[1].str();
  rtpPort = rtpNumber;
  rtcpPort = rtcpNumber;
  return true;
}

// -9 is the handle SetInputDevice stores for no microphone at all. It is not the same as -1, which
// stands for the default device.
bool RtpImpl::RtpSessionImpl::IsReceiveOnly() { return mic_device_ == -9; }

// ReportQuality measures the call's length from this time instead of the moment the session was
// constructed.
void RtpImpl::RtpSessionImpl::SetCallStartTime(const Timestamp& start) { call_start_ = start; }

// Uses its own lock, not mutex_, so the question can be asked without waiting for a start or stop
// that holds mutex_.
bool RtpImpl::RtpSessionImpl::IsClosed() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  return closed_;
}

// Runs its steps once: the flag is set before any of them, so a second caller returns at once,
// even while the first is still at work. Sending ends and the last report is taken while the
// transport is still there; then the transport goes, then playout. The channel itself lives on
// until the destructor.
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
      // The pointers are moved out under the lock and used after it, so the engine and proxy calls
      // do not run with mutex_ held. The local udp lets go of the native transport when this step
      // ends.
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

// Asks the engine for its codecs on the first use and answers from the cache afterwards, also on a
// rebuilt channel. The caller gets a copy that it can use without the lock.
void RtpImpl::RtpSessionImpl::EnumCodecs(std::vector<Codec>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (codecs_.empty()) {
    Wrapper<webrtc::VoECodec> codec(*rtp_impl_);
    const int count = codec->NumOfCodecs();
    for (int i = 0; i < count; ++i) {
      webrtc::CodecInst inst;
      std::memset(&inst, 0, sizeof inst);
      if (codec->GetCodec(i, inst) != 0) NORV_THROW(Session, "voe_codec->GetCodec");
      // plname is read as a C string by FromInst, so the last byte is forced to be the terminator.
      inst.plname[sizeof inst.plname - 1] = '\0';
      // When two codecs share a payload type, the later index replaces the earlier one here, while
      // codecs_ keeps both entries.
      codec_handles_[inst.pltype] = i;
      codecs_.push_back(FromInst(i, inst));
      SESSION_LOG(DEBUG, "EnumCodecs") << "Codec " << i << " " << codecs_.back().ToString(true);
    }
  }
  out = codecs_;
}

// Finds the engine's index for an SDP payload type. It throws for an unknown type, and for every
// type while EnumCodecs has not yet filled the map.
int RtpImpl::RtpSessionImpl::GetCodecHandleFromId(int payloadType) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = codec_handles_.find(payloadType);
    if (found != codec_handles_.end()) return found->second;
  }
  SESSION_LOG(ERROR, "GetCodecHandleFromId") << "No codec handle corresponds with id " << payloadType;
  NORV_THROW(Session, "Invalid codec ID");
}

// The reverse of GetCodecHandleFromId. The map is keyed by payload type, so it has to be walked to
// find a handle.
int RtpImpl::RtpSessionImpl::GetCodecIdFromHandle(int codecHandle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, handle] : codec_handles_)
      if (handle == codecHandle) return id;
  }
  SESSION_LOG(ERROR, "GetCodecIdFromHandle") << "No codec handle corresponds handle id " << codecHandle;
  NORV_THROW(Session, "Invalid codec handle");
}

// The text must equal what Codec::ToString(true, true) produces, character for character. The
// first codec in the engine's order wins when several give the same text.
int RtpImpl::RtpSessionImpl::GetCodecIdFromName(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Codec& codec : codecs_)
      if (codec.ToString(true, true) == text) return codec.id;
  }
  SESSION_LOG(ERROR, "GetCodecIdFromName") << "No codec handle corresponds to name " << text;
  NORV_THROW(Session, "Invalid codec name");
}

// Makes a codec from the engine's list the one to send with, then sets gain control to suit its
// sample rate. The argument is an index, not a payload type; GetCodecHandleFromId converts.
// Failures throw, so a return means that codec and gain control were both accepted.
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
  // Remembered only after the engine took the codec, because ResetAudioAfterFailure selects it
  // again on the new channel.
  codec_handle_ = codecHandle;
  const std::string name = std::string(inst.plname) + "/" + std::to_string(inst.plfreq);
  WriteCallInfo("SetCodec", [&name](CallInfo& info) { info.Set("SendCodec", name); });
  SESSION_LOG(DEBUG, "SetCodec") << "Codec set to " << name << " id=" << inst.pltype << ", handle=" << codecHandle;
  SESSION_LOG(WARN, "SetCodec") << "Disabeling VAD [to avoid problems with media Proxy dropping us]";
  Wrapper<webrtc::VoECodec>(*rtp_impl_)->SetVADStatus(channel_.number, false, webrtc::kVadConventional, false);
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  // The narrowband gain covers 8000 Hz itself: a codec at 8000 takes agc_gain_narrow_db_, one at
  // 16000 takes agc_gain_wide_db_.
  if (inst.plfreq > 8000) {
    SESSION_LOG(DEBUG, "SetCodec") << "Setting AGC to wideband defaults";
    return SetAgc(settings.automatic_gain_control_, settings.agc_gain_wide_db_);
  }
  SESSION_LOG(DEBUG, "SetCodec") << "Setting AGC to narrowband defaults";
  return SetAgc(settings.automatic_gain_control_, settings.agc_gain_narrow_db_);
}

// Gives name and rate parted by a space, such as "PCMU 8000". When the engine names no send codec,
// out keeps its old value and the result is still 0, so the caller should preset it.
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

// Sends the digits one after another and throws at the first that has no event. Those before it
// have already gone out by then: "12x3" sends 1 and 2 and never reaches 3.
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
    // The event travels out of band as RTP telephone events, 160 ms long and attenuated by 10 dB,
    // rather than as tones in the audio.
    if (dtmf->SendTelephoneEvent(channel_.number, event, true, 160, 10) != 0) {
      SESSION_LOG(ERROR, "DialDtmf") << "SendTelephoneEvent failed on event=" << event << ", ascii=" << code;
      NORV_THROW(Session, "wrapper->SendTelephoneEvent()");
    }
  }
}

// The payload type is remembered only once the engine has accepted it, so that
// ResetAudioAfterFailure can put it back on a rebuilt channel. A negative value there means there
// is none to restore.
void RtpImpl::RtpSessionImpl::SetDtmfPayloadType(int payloadType) {
  SESSION_LOG(DEBUG, "SetDtmfPayloadType") << "Sending telephone events as payload type " << payloadType;
  if (Wrapper<webrtc::VoEDtmf>(*rtp_impl_)
          ->SetSendTelephoneEventPayloadType(channel_.number, static_cast<unsigned char>(payloadType)) != 0) {
    SESSION_LOG(ERROR, "SetDtmfPayloadType") << "Payload type " << payloadType << " refused";
    NORV_THROW(Session, "voe_dtmf->SetSendTelephoneEventPayloadType");
  }
  dtmf_payload_type_ = payloadType;
}

// Selects the microphone, falling back to the default device when the handle has no name. If the
// engine then refuses the device, it is black-listed if still present, the channel is rebuilt and
// an exception is thrown. The caller thus finds a rebuilt session on which it can choose another
// device.
int RtpImpl::RtpSessionImpl::SetInputDevice(int micHandle) {
  SESSION_LOG(DEBUG, "SetInputDevice") << "Setting mic device to handle=" << micHandle;
  // No microphone at all: nothing to ask the engine, and the offer then
  // says receive-only.
  if (micHandle == -9) {
    mic_device_ = -9;
    SESSION_LOG(TRACE1, "SetInputDevice") << "Recv only mode. Not setting input device";
    return SetAecBasedOnDevice();
  }
  DeviceName device;
  int handle = micHandle;
  {
    Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
    if (hardware->GetRecordingDeviceName(handle, device.name, device.uuid) != 0) {
      SESSION_LOG(ERROR, "SetInputDevice") << "Failed on GetPlayoutDeviceNamer - defaulting now";
      // -1 asks for the default device. The name record is emptied as well, so that nothing of the
      // failed query is left if this second one fails too.
      handle = -1;
      device = DeviceName();
      hardware->GetRecordingDeviceName(handle, device.name, device.uuid);
    }
  }
  SESSION_LOG(DEBUG, "SetInputDevice") << "Setting microphone device [" << handle << ": " << device.name << " ("
                                       << device.uuid << ")]";
  const bool simulated = SimulatedFailure(device.uuid);
  if (simulated) {
    SESSION_LOG(WARN, "SetInputDevice") << "Simulating bad MIC device";
  }
  // Stored before the engine is asked, since the receive-only test and SetAecBasedOnDevice read
  // the handle from here, the former also during a rebuild.
  mic_device_ = handle;
  // The engine is asked even when a failure is to be simulated; the result then takes the same
  // path as a real refusal.
  const bool failed = Wrapper<webrtc::VoEHardware>(*rtp_impl_)->SetRecordingDevice(handle, webrtc::kStereoBoth) != 0;
  if (failed || simulated) {
    SESSION_LOG(WARN, "SetInputDevice") << "Failed to change mic device to #" << micHandle << " " << device.uuid;
    // Must come before the rebuild: the black list belongs to the media engine, so it survives the
    // new channel and applies to later device lists.
    if (StillListed(true, device.uuid)) rtp_impl_->BlacklistMic(device.uuid);
    ResetAudioAfterFailure();
    NORV_THROW(Session, "wrapper->SetRecordingDevice");
  }
  StartMicLevelCheck();
  return SetAecBasedOnDevice();
}

// Follows the steps of SetInputDevice for the speaker. There is no counterpart to the handle -9,
// and the echo canceller is settled from the new handle before the engine is asked to switch, not
// after.
int RtpImpl::RtpSessionImpl::SetOutputDevice(int speakerHandle) {
  SESSION_LOG(DEBUG, "SetOutputDevice") << "Setting speaker device to handle=" << speakerHandle;
  DeviceName device;
  int handle = speakerHandle;
  {
    Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
    if (hardware->GetPlayoutDeviceName(handle, device.name, device.uuid) != 0) {
      SESSION_LOG(ERROR, "SetOutputDevice") << "Failed on GetPlayoutDeviceNamer - defaulting now";
      handle = -1;
      device = DeviceName();
      hardware->GetPlayoutDeviceName(handle, device.name, device.uuid);
    }
  }
  SESSION_LOG(DEBUG, "SetOutputDevice") << "Setting speaker device [" << handle << ": " << device.name << " ("
                                        << device.uuid << ")]";
  const bool simulated = SimulatedFailure(device.uuid);
  if (simulated) {
    SESSION_LOG(WARN, "SetOutputDevice") << "Simulating bad Speaker device";
  }
  speaker_device_ = handle;
  SetAecBasedOnDevice();
  const bool failed = Wrapper<webrtc::VoEHardware>(*rtp_impl_)->SetPlayoutDevice(handle) != 0;
  if (failed || simulated) {
    SESSION_LOG(WARN, "SetOutputDevice") << "Failed to change speaker device to #" << speakerHandle << " "
                                         << device.uuid;
    if (StillListed(false, device.uuid)) rtp_impl_->BlacklistSpeaker(device.uuid);
    ResetAudioAfterFailure();
    NORV_THROW(Session, "wrapper->SetPlayoutDevice");
  }
  return 0;
}

// Tells a device that is broken from one that was just unplugged: only one that is still listed is
// black-listed, so an unplugged one can be used when it returns. If the list cannot be read the
// answer is true, and the device is treated as broken.
bool RtpImpl::RtpSessionImpl::StillListed(bool microphone, const std::string& uuid) {
  VoipEngineRtp::DeviceList devices;
  try {
    if (microphone)
      rtp_impl_->EnumRecordingDevices(devices);
    else
      rtp_impl_->EnumPlayoutDevices(devices);
  } catch (const std::exception&) {
    return true;
  }
  for (const auto& device : devices)
    if (device.uuid == uuid) return true;
  SESSION_LOG_AT(NOTICE, microphone ? "SetInputDevice" : "SetOutputDevice")
      << "The device " << uuid << " is gone: it is not black-listed";
  return false;
}

// Lets a setting make one device, named by its uuid, fail on purpose. An empty setting simulates
// nothing, even for a device that has no uuid.
bool RtpImpl::RtpSessionImpl::SimulatedFailure(const std::string& uuid) {
  const std::string simulated = VoipEngineConfig::Instance().Get(&VoipEngineSettings::simulate_audio_device_failure_);
  return !simulated.empty() && simulated == uuid;
}

// Turns the echo canceller off when one configured entry names both the microphone and the
// speaker, as with a headset whose two ends share a name, and on otherwise. If either name cannot
// be read, the canceller is left as it was.
int RtpImpl::RtpSessionImpl::SetAecBasedOnDevice() {
  DeviceName mic, speaker;
  // Both handles are copied first, so that the name queries and the log line speak of the same
  // pair even if a device is changed meanwhile.
  const int micHandle = mic_device_, speakerHandle = speaker_device_;
  {
    Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
    if (hardware->GetPlayoutDeviceName(speakerHandle, speaker.name, speaker.uuid) != 0) {
      SESSION_LOG(ERROR, "SetAecBasedOnDevice") << "Failed on GetPlayoutDeviceName";
      return 0;
    }
    if (hardware->GetRecordingDeviceName(micHandle, mic.name, mic.uuid) != 0) {
      SESSION_LOG(ERROR, "SetAecBasedOnDevice") << "Failed on GetRecordingDeviceName";
      return 0;
    }
  }
  SESSION_LOG(DEBUG, "SetAecBasedOnDevice") << "Compare mic:[" << micHandle << ": " << mic.name << " (" << mic.uuid
                                            << ")] and speaker:[" << speakerHandle << ": " << speaker.name << " ("
                                            << speaker.uuid << ")]";
  bool aec = true;
  for (const std::string& entry : VoipEngineConfig::Instance().Get(&VoipEngineSettings::aec_off_devices_)) {
    // The same entry has to match both names. An entry "USB Headset" turns the canceller off when
    // microphone and speaker are both called that, but not when the speaker is called "Speakers".
    // At most kSize characters of the entry take part, and they must equal the whole device name;
    // a prefix is not enough.
    if (entry.compare(0, DeviceName::kSize, mic.name) == 0 && entry.compare(0, DeviceName::kSize, speaker.name) == 0) {
      SESSION_LOG(DEBUG, "SetAecBasedOnDevice") << entry << " - Turning AEC off";
      aec = false;
      break;
    }
  }
  SetAec(aec);
  return 0;
}

// Reads the loudspeaker state and sets the opposite. If the state cannot be read, nothing is
// changed. Failures are only logged, and the result is 0 either way.
int RtpImpl::RtpSessionImpl::ToggleSpeakerphone() {
  Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
  bool enabled = false;
  if (hardware->GetLoudspeakerStatus(enabled) != 0) {
    SESSION_LOG(DEBUG, "ToggleSpeakerphone") << "Failed to GetLoudspeakerStatus";
    return 0;
  }
  if (hardware->SetLoudspeakerStatus(!enabled) != 0) {
    SESSION_LOG(DEBUG, "ToggleSpeakerphone") << "Failed to SetLoudspeakerStatus";
  }
  return 0;
}

// Applies the configured mode. Mode 4 is the one the override file calls AECM, and only that one
// has a further mode to set. A refusal of the canceller throws, while a refusal of the AECM mode
// is merely logged.
void RtpImpl::RtpSessionImpl::SetAec(bool enable) {
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  SetAec(enable, settings.aec_mode_);
  if (settings.aec_mode_ != 4) return;
  SESSION_LOG(DEBUG, "SetAec") << "Setting AECM mode " << settings.aecm_mode_;
  // The second argument keeps comfort noise on, which fills the gaps the canceller leaves.
  if (Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->SetAecmMode(
          static_cast<webrtc::AecmModes>(settings.aecm_mode_), true) != 0) {
    SESSION_LOG(ERROR, "SetAec") << "wrapper->SetAec";
  }
}

// Takes an explicit mode without looking at the settings or storing it there. The number is cast
// straight to the engine's type, so it has to be one of its EcModes values.
int RtpImpl::RtpSessionImpl::SetAec(bool enable, int mode) {
  SESSION_LOG(DEBUG, "SetAec") << (enable ? "Enabling" : "Disabling") << " AEC. Mode=" << mode;
  if (Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->SetEcStatus(enable, static_cast<webrtc::EcModes>(mode)) != 0)
    NORV_THROW(Session, "wrapper->SetEcStatus");
  return 0;
}

int RtpImpl::RtpSessionImpl::SetNs(bool enable) {
  return SetNs(enable, VoipEngineConfig::Instance().Get(&VoipEngineSettings::ns_mode_));
}

// Like SetAec with a mode: the number is cast to the engine's NsModes as it stands, the settings
// are not changed, and a refusal throws.
int RtpImpl::RtpSessionImpl::SetNs(bool enable, int mode) {
  SESSION_LOG(DEBUG, "SetNs") << (enable ? "Enabling" : "Disabling") << " NS. Mode=" << mode;
  if (Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->SetNsStatus(enable, static_cast<webrtc::NsModes>(mode)) != 0)
    NORV_THROW(Session, "wrapper->SetNsStatus");
  return 0;
}

int RtpImpl::RtpSessionImpl::SetAgc(bool enable, int gainDb) { return SetAgc(enable, gainDb, webrtc::kAgcAdaptiveAnalog); }

// A configured agc_mode_ takes precedence over the caller's mode; -1 means none is configured.
// When switching off, nothing beyond the status is touched. When switching on, the present
// configuration is read, only the compression gain is replaced and the whole is written back, so
// the other fields keep their values.
int RtpImpl::RtpSessionImpl::SetAgc(bool enable, int gainDb, int mode) {
  const int configured = VoipEngineConfig::Instance().Get(&VoipEngineSettings::agc_mode_);
  if (configured != -1) mode = configured;
  SESSION_LOG(DEBUG, "SetAgc") << (enable ? "Enabling" : "Disabling") << " AGC. Mode=" << mode;
  Wrapper<webrtc::VoEAudioProcessing> processing(*rtp_impl_);
  if (processing->SetAgcStatus(enable, static_cast<webrtc::AgcModes>(mode)) != 0)
    NORV_THROW(Session, "wrapper->SetAgcStatus");
  if (!enable) return 0;
  webrtc::AgcConfig config{};
  if (processing->GetAgcConfig(config) != 0) NORV_THROW(Session, "wrapper->GetAgcConfig");
  // -1 keeps the gain the engine already has. Any other value, such as 9, becomes the compression
  // gain in dB.
  if (gainDb != -1) {
    config.digitalCompressionGaindB = static_cast<uint16_t>(gainDb);
    SESSION_LOG(DEBUG, "SetAgc") << "Setting AGC.digitalCompressionGaindB=" << gainDb;
  }
  if (processing->SetAgcConfig(config) != 0) NORV_THROW(Session, "wrapper->SetAgcConfig");
  return 0;
}

// Refuses a path whose last step is a symbolic link or not a plain file, so
// a link planted in its place cannot redirect what the engine writes.
bool RtpImpl::RtpSessionImpl::WritablePlainFile(const std::string& path, const char* operation) {
  struct stat info;
  // A file that does not exist yet is fine, as the engine is about to create it; any other failure
  // counts as a refusal. lstat looks at the link itself, where stat would look at its target.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (S_ISREG(info.st_mode)) return true;
  SESSION_LOG_AT(ERROR, operation) << "Refusing to write " << path << ": not a plain file";
  return false;
}

void RtpImpl::RtpSessionImpl::StartDebugRecording(const std::string& fileName) {
  std::string folder = plat::fs::TempDir();
  if (folder.empty()) {
    // Never a shared folder: without the private one there is no recording.
    SESSION_LOG(DEBUG, "StartDebugRecording") << "error while opening temp path";
    return;
  }
  // The name is appended as it is, so the folder has to end with a separator. Backslashes are
  // turned into slashes next, for names written in the Windows manner.
  std::string path = folder + fileName;
  std::replace(path.begin(), path.end(), '\\', '/');
  SESSION_LOG(DEBUG, "StartDebugRecording") << "webrtc config start debug recording: " << path;
  if (!WritablePlainFile(path, "StartDebugRecording") ||
      Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->StartDebugRecording(path.c_str()) != 0) {
    SESSION_LOG(ERROR, "StartDebugRecording") << "voe_audio->StartDebugRecording";
  }
  // Set whether or not the engine started the recording. ProcessConfigFile runs with each quality
  // report, and this mark keeps it from starting again each time while the override file still
  // asks for a recording.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) { s.debug_recording_ = true; });
}

// Close calls this whether or not a recording runs, so a refusal is only logged. The mark is
// cleared in any case, which lets the override file ask for a new recording.
void RtpImpl::RtpSessionImpl::StopDebugRecording() {
  SESSION_LOG(DEBUG, "StopDebugRecording") << "webrtc config stop debug recording";
  if (Wrapper<webrtc::VoEAudioProcessing>(*rtp_impl_)->StopDebugRecording() != 0) {
    SESSION_LOG(ERROR, "StopDebugRecording") << "voe_audio->StopDebugRecording";
  }
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) { s.debug_recording_ = false; });
}

// Records both directions into two WAV files. The names are appended directly, so the folder must
// end with a separator: "rec/" gives "rec/mic.wav", whereas "rec" would give "recmic.wav".
// StartPlaybackAndMisc calls this with mutex_ held, so it must not lock it.
void RtpImpl::RtpSessionImpl::SetRecordingPath(const std::string& folder) {
  const std::string mic = folder + "mic.wav", speaker = folder + "spk.wav";
  webrtc::CodecInst format{};
  format.pltype = 100;
  // The structure starts zeroed and at most size - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(format.plname, "L16", sizeof format.plname - 1);
  format.plfreq = 16000;
  // The packet size counts samples: 320 at 16000 Hz are 20 ms of audio.
  format.pacsize = 320;
  format.channels = 1;
  format.rate = 320000;
  Wrapper<webrtc::VoEFile> file(*rtp_impl_);
  // The path is tested first, so a refused one never reaches the engine. The two recordings do not
  // depend on each other: when the speaker's fails, the microphone's is still tried. The -1 sets
  // no size limit.
  if (!WritablePlainFile(speaker, "SetRecordingPath") ||
      file->StartRecordingPlayout(channel_.number, speaker.c_str(), &format, -1) != 0) {
    SESSION_LOG(ERROR, "SetRecordingPath") << "wrapper->StartRecordingPlayout";
  }
  if (!WritablePlainFile(mic, "SetRecordingPath") || file->StartRecordingMicrophone(mic.c_str(), &format, -1) != 0) {
    SESSION_LOG(ERROR, "SetRecordingPath") << "wrapper->StartRecordingMicrophone";
  }
}

// Feeds a file into this channel in the microphone's place, or along with the microphone when
// mixWithMic is set. fileFormat is cast as it stands and must be one of the engine's FileFormats
// values.
int RtpImpl::RtpSessionImpl::SetPlaybackPath(const std::string& file, bool loop, bool mixWithMic, int fileFormat,
                                            float volumeScaling) {
  if (Wrapper<webrtc::VoEFile>(*rtp_impl_)->StartPlayingFileAsMicrophone(
          channel_.number, file.c_str(), loop, mixWithMic, static_cast<webrtc::FileFormats>(fileFormat),
          volumeScaling) != 0)
    NORV_THROW(Session, "wrapper->SetPlaybackPath");
  return 0;
}

// Remembers the wish in every case but tells the engine only while sending. The lock is released
// before that call. Unmuting starts the microphone check again, because StartMicLevelCheck does
// nothing while the mute is on.
void RtpImpl::RtpSessionImpl::MuteMic(bool mute) {
  SESSION_LOG(DEBUG, "MuteMic") << (mute ? "Muting" : "Unmuting") << " microphone";
  bool sending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_muted_ = mute;
    sending = sending_;
  }
  // StartSend applies the mute once sending runs.
  if (!sending) return;
  Wrapper<webrtc::VoEVolumeControl>(*rtp_impl_)->SetInputMute(channel_.number, mute);
  if (!mute) StartMicLevelCheck();
}

int RtpImpl::RtpSessionImpl::SetMicGain(int percent) {
  // Outside 0-100 the scaled value wraps into one the engine takes.
  if (percent < 0 || percent > 100) {
    SESSION_LOG(WARN, "SetMicGain") << "Refusing a gain of " << percent << " percent: it must be 0-100";
    NORV_THROW(Session, "Gain percent out of range");
  }
  // The engine's scale ends at 255, hence the factor 2.55. The cast drops the fraction: 50
  // percent, about 127.5, becomes 127.
  const unsigned raw = static_cast<unsigned>(percent * 2.55);
  SESSION_LOG(DEBUG, "SetMicGain") << "Setting gain to " << percent << " percent [" << raw << "]";
  if (Wrapper<webrtc::VoEVolumeControl>(*rtp_impl_)->SetMicVolume(raw) != 0)
    NORV_THROW(Session, "wrapper->SetMicVolume");
  return 0;
}

int RtpImpl::RtpSessionImpl::SetSpeakerVolume(unsigned percent) {
  // Above 100 the scaled value wraps into one the engine takes.
  if (percent > 100) {
    SESSION_LOG(WARN, "SetSpeakerVolume")
        << "Refusing a volume of " << static_cast<int>(percent) << " percent: it must be 0-100";
    NORV_THROW(Session, "Volume percent out of range");
  }
  Wrapper<webrtc::VoEVolumeControl> volume(*rtp_impl_);
  // The present volume is read for the log line alone, so a failure here does not prevent the
  // change.
  unsigned current = 0;
  if (volume->GetSpeakerVolume(current) != 0) {
    SESSION_LOG(WARN, "SetSpeakerVolume") << "Failed to get volume. Error=" << (*voe_base_)->LastError();
    current = 0;
  }
  // Multiplied before it is divided, since whole-number division first would turn everything below
  // 100 into 0. For example 33 percent gives 8415 / 100 = 84, and 100 percent gives 255.
  const unsigned raw = percent * 255 / 100;
  SESSION_LOG(DEBUG, "SetSpeakerVolume") << current * 100 / 255 << "% [" << current << "] -> " << percent << "% ["
                                         << raw << "]";
  if (volume->SetSpeakerVolume(raw) != 0) NORV_THROW(Session, "wrapper->SetSpeakerVolume");
  return 0;
}

// Starts the channel's playout first, as the file is heard through it; that also brings the
// optional recording and the microphone check along. The file loops at full scale until
// StopPlayingFileLocally ends it.
int RtpImpl::RtpSessionImpl::StartPlayingFileLocally(const std::string& file) {
  SESSION_LOG(DEBUG, "StartPlayingFileLocally") << "Starting playout of audio-file: " << file;
  StartPlaybackAndMisc();
  if (Wrapper<webrtc::VoEFile>(*rtp_impl_)->StartPlayingFileLocally(channel_.number, file.c_str(), true,
                                                                      webrtc::kFileFormatWavFile, 1.0f, 0, 0) != 0)
    NORV_THROW(Session, "wrapper->StartPlayingFileLocally");
  return 0;
}

// Asks first whether a file is playing, so calling it without one returns 0. Playout itself goes
// on; only the file ends.
int RtpImpl::RtpSessionImpl::StopPlayingFileLocally() {
  Wrapper<webrtc::VoEFile> file(*rtp_impl_);
  if (file->IsPlayingFileLocally(channel_.number) != 1) return 0;
  SESSION_LOG(DEBUG, "StopPlayingFileLocally") << "Stopping playout of audio-file";
  return file->StopPlayingFileLocally(channel_.number);
}

// Returns both speech levels multiplied by ten, so an engine level of 7 becomes 70. Each call also
// feeds one full-range microphone level to SetMicStat, whose silence window therefore only
// advances while this method is polled. The outputs are already set when one of the later queries
// throws.
int RtpImpl::RtpSessionImpl::GetAudioLevels(int& speakerLevel, int& micLevel) {
  if (!rtp_impl_) {
    SESSION_LOG(WARN, "GetAudioLevels") << "GetAudioLevels called when there is no rtp session object";
    NORV_THROW(Session, "GetAudioLevels no rtp object");
  }
  Wrapper<webrtc::VoEVolumeControl> volume(*rtp_impl_);
  unsigned mic = 0, speaker = 0, micFull = 0;
  if (volume->GetSpeechInputLevel(mic) != 0) NORV_THROW(Session, "vol->GetSpeechInputLevel");
  if (volume->GetSpeechOutputLevel(channel_.number, speaker) != 0) NORV_THROW(Session, "vol->GetSpeechOutputLevel");
  speakerLevel = static_cast<int>(speaker) * 10;
  micLevel = static_cast<int>(mic) * 10;
  if (volume->GetSpeechInputLevelFullRange(micFull) != 0) NORV_THROW(Session, "vol->GetSpeechInputLevelFullRange");
  // The remaining queries serve only the log line written when a silent window has just closed; on
  // the other calls the work ends here. The two volumes are logged as 0 if they cannot be read.
  if (!SetMicStat(static_cast<int>(micFull))) return 0;
  unsigned speakerFull = 0, micVolume = 0, speakerVolume = 0;
  if (volume->GetSpeechOutputLevelFullRange(channel_.number, speakerFull) != 0)
    NORV_THROW(Session, "vol->GetSpeechOutputLevelFullRange");
  if (volume->GetMicVolume(micVolume) != 0) {
    SESSION_LOG(ERROR, "GetAudioLevels") << "Error in GetMicVolume";
  }
  if (volume->GetSpeakerVolume(speakerVolume) != 0) {
    SESSION_LOG(ERROR, "GetAudioLevels") << "Error in GetSpeakerVolume";
  }
  SESSION_LOG(DEBUG, "GetAudioLevels") << "Mic : " << mic << " [full range: " << micFull << ", volume: " << micVolume
                                       << "]" << " Speaker : " << speaker << " [full range: " << speakerFull
                                       << ", volume: " << speakerVolume << "]";
  return 0;
}

void RtpImpl::RtpSessionImpl::GetDefaultMicrophone(int& handle, int& gainPercent) {
  DefaultDevice(true, handle, gainPercent);
}

void RtpImpl::RtpSessionImpl::GetDefaultSpeaker(int& handle, int& volumePercent) {
  DefaultDevice(false, handle, volumePercent);
}

// Finds the default device and its level for either direction. The engine names the default under
// the index -1; its uuid is then looked up in the media engine's own list, because the caller
// needs a handle from that list. The presets -1 and 50 remain when the device is not listed or its
// level cannot be read.
void RtpImpl::RtpSessionImpl::DefaultDevice(bool microphone, int& handle, int& percent) {
  const char* operation = microphone ? "GetDefaultMicrophone" : "GetDefaultSpeaker";
  handle = -1;
  percent = 50;
  DeviceList devices;
  if (microphone)
    rtp_impl_->EnumRecordingDevices(devices);
  else
    rtp_impl_->EnumPlayoutDevices(devices);
  DeviceName device;
  int named;
  {
    Wrapper<webrtc::VoEHardware> hardware(*rtp_impl_);
    named = microphone ? hardware->GetRecordingDeviceName(-1, device.name, device.uuid)
                       : hardware->GetPlayoutDeviceName(-1, device.name, device.uuid);
  }
  if (named != 0) {
    SESSION_LOG_AT(WARN, operation) << "Failed to get the default " << (microphone ? "mic" : "speaker")
                                 << " device name. Error=" << (*voe_base_)->LastError();
    // Without a name for the default, the first listed device stands in for it. The level stays at
    // 50, and an empty list leaves the handle at -1.
    if (!devices.empty()) handle = devices.front().handle;
    return;
  }
  SESSION_LOG_AT(TRACE1, operation) << (microphone ? "The default input device : " : "The default output device is ")
                                 << device.name;
  for (const Device& listed : devices) {
    if (listed.uuid == device.uuid) {
      handle = listed.handle;
      SESSION_LOG_AT(TRACE1, operation) << "Default device's WebRTC ID is " << handle;
      break;
    }
  }
  unsigned raw = 0;
  Wrapper<webrtc::VoEVolumeControl> volume(*rtp_impl_);
  if ((microphone ? volume->GetMicVolume(raw) : volume->GetSpeakerVolume(raw)) != 0) {
    SESSION_LOG_AT(WARN, operation) << (microphone ? "Failed to get gain. Error=" : "Failed to get volume. Error=")
                                 << (*voe_base_)->LastError();
  } else {
    // The reverse of the scaling in SetMicGain and SetSpeakerVolume, with the fraction dropped: a
    // raw 128 gives 12800 / 255 = 50 percent.
    percent = static_cast<int>(raw * 100 / 255);
    SESSION_LOG_AT(TRACE1, operation) << (microphone ? "Got gain. Raw value=" : "Got volume. Raw value=") << raw
                                   << (microphone ? ", gain=" : ", volume=") << percent;
  }
  SESSION_LOG_AT(TRACE1, operation) << "Returning: handle=" << handle << (microphone ? ", gain=" : ", level=") << percent;
}

// Lets NorvConfig.txt override the audio settings, in Init and again with each quality report, so
// an edit takes effect during a call. The record starts as a copy of the settings, so whatever the
// file omits causes no change. An applied override is written back, which keeps the next run from
// repeating it; removing the line later does not bring the old value back.
void RtpImpl::RtpSessionImpl::ProcessConfigFile() {
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  OverrideFile file;
  file.aec = settings.echo_canceling_;
  file.ns = settings.noise_supression_;
  file.agc = settings.automatic_gain_control_;
  file.aecMode = settings.aec_mode_;
  file.aecmMode = settings.aecm_mode_;
  file.nsMode = settings.ns_mode_;
  const std::string folder = plat::fs::TempDir();
  if (folder.empty()) {
    SESSION_LOG(DEBUG, "ProcessConfigFile") << "error while opening temp path";
  }
  else
    ReadOverrideFile(folder + "NorvConfig.txt", file);

  if (file.aec != settings.echo_canceling_ || file.aecMode != settings.aec_mode_ ||
      file.aecmMode != settings.aecm_mode_) {
    // The engine wants one echo canceller off before the other goes on.
    if (file.aec && file.aecMode != settings.aec_mode_ && (file.aecMode == 4 || settings.aec_mode_ == 4)) {
      SESSION_LOG(DEBUG, "ProcessConfigFile") << "webrtc config disable AEC";
      // The settings still hold the old mode here, so this switches off the old canceller. Going
      // from mode 1 to 4, mode 1 is disabled first, then 4 is stored and enabled below.
      SetAec(false);
    }
    // Stored before SetAec is called, because that method takes both modes from the settings
    // rather than from an argument.
    VoipEngineConfig::Instance().Update([&file](VoipEngineSettings& s) {
      s.echo_canceling_ = file.aec;
      s.aec_mode_ = file.aecMode;
      s.aecm_mode_ = file.aecmMode;
    });
    SESSION_LOG(DEBUG, "ProcessConfigFile") << "webrtc config AEC enable = " << file.aec << " aecMode = "
                                            << file.aecMode << " aecmMode = " << file.aecmMode;
    SetAec(file.aec);
  }
  if (file.ns != settings.noise_supression_) {
    VoipEngineConfig::Instance().Update([&file](VoipEngineSettings& s) { s.noise_supression_ = file.ns; });
    SESSION_LOG(DEBUG, "ProcessConfigFile") << "webrtc config NS enable = " << file.ns << " mode = " << file.nsMode;
    SetNs(file.ns);
  }
  if (file.agc != settings.automatic_gain_control_) {
    VoipEngineConfig::Instance().Update([&file](VoipEngineSettings& s) { s.automatic_gain_control_ = file.agc; });
    SESSION_LOG(DEBUG, "ProcessConfigFile") << "webrtc config AGC enable = " << file.agc;
    SESSION_LOG(DEBUG, "ProcessConfigFile") << "webrtc config Setting AGC to wideband defaults";
    SetAgc(file.agc, settings.agc_gain_wide_db_);
  }
  // Read afresh, not from the snapshot above. A recording is started once, since the mark then
  // holds, and is stopped by the first run that finds no request for it in the file.
  const bool recording = VoipEngineConfig::Instance().Get(&VoipEngineSettings::debug_recording_);
  if (file.record && !recording && !file.recordName.empty())
    StartDebugRecording(file.recordName);
  else if (!file.record && recording)
    StopDebugRecording();
}

// The file sits in the user's private folder; still, it is only read when it
// is a plain file no larger than a settings file needs, and a recording
// name must stay inside that folder.
void RtpImpl::RtpSessionImpl::ReadOverrideFile(const std::string& path, OverrideFile& file) {
  constexpr off_t kLargest = 64 * 1024;
  // O_NOFOLLOW refuses a symbolic link as the last step, O_NONBLOCK keeps the open from hanging on
  // a named pipe, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Having no such file is the usual case and leaves the settings as they are without a word in
    // the log.
    if (errno != ENOENT) {
      SESSION_LOG(WARN, "ProcessConfigFile") << "Cannot open " << path << ": " << std::strerror(errno);
    }
    return;
  }
  struct stat info;
  std::string text;
  // The question goes to the open descriptor, not to the path, so the file examined is the very
  // one that is read even if the name is changed in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargest) {
    SESSION_LOG(WARN, "ProcessConfigFile") << "Ignoring " << path << ": not a plain file of at most " << kLargest
                                           << " bytes";
    ::close(fd);
    return;
  }
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      // A read interrupted by a signal is repeated. Any other failure drops what was read so far,
      // so half a file is never applied.
      if (errno == EINTR) continue;
      SESSION_LOG(WARN, "ProcessConfigFile") << "Cannot read " << path << ": " << std::strerror(errno);
      ::close(fd);
      return;
    }
    text.append(buffer, static_cast<size_t>(got));
    // The file may grow after its size was checked. Reading stops as soon as the limit is passed,
    // so no more than 65536 + 4096 bytes are held.
    if (text.size() > static_cast<size_t>(kLargest)) break;
  }
  ::close(fd);

  // The numbers in these three tables are the engine's own enumeration values, since SetAec and
  // SetNs cast them directly; they have to follow the library. "OFF" is in none of them because it
  // changes the switch and not the mode.
  static const std::map<std::string, int> kAecModes{{"DEFAULT", 1}, {"CONFERENCE", 2}, {"AECM", 4}};
  static const std::map<std::string, int> kAecmModes{
      {"QUIET", 0}, {"EAR", 1}, {"LOUDEAR", 2}, {"SPEAKER", 3}, {"LOUDSPEAKER", 4}};
  static const std::map<std::string, int> kNsModes{
      {"CONFERENCE", 2}, {"LOW", 3}, {"MOD", 4}, {"HIGH", 5}, {"VHIGH", 6}};
  std::istringstream words(text);
  std::string key, value;
  // The text is read as pairs of words, and line breaks count as any other space: "AEC AECM NS
  // OFF" is two pairs. A last word without a partner is ignored, and later pairs replace earlier
  // ones with the same key.
  while (words >> key >> value) {
    const auto known = [&value](const std::map<std::string, int>& table, int& out) {
      // Leaves out untouched when the word is not in the table, so a misspelt mode keeps the
      // present one and only shows up in the log.
      const auto found = table.find(value);
      if (found == table.end()) return false;
      out = found->second;
      return true;
    };
    bool used = true;
    if (key == "AEC") {
      // "OFF" clears the switch and keeps the mode. A mode name changes the mode and leaves the
      // switch as the settings had it.
      if (value == "OFF")
        file.aec = false;
      else
        used = known(kAecModes, file.aecMode);
    } else if (key == "AECM") {
      used = known(kAecmModes, file.aecmMode);
    } else if (key == "NS") {
      if (value == "OFF")
        file.ns = false;
      else
        used = known(kNsModes, file.nsMode);
    } else if (key == "AGC") {
      used = value == "OFF" || value == "ON";
      if (used) file.agc = value == "ON";
    } else if (key == "RECORD" && value == "ON") {
      // Set before the name is read and judged. A missing or refused name therefore starts
      // nothing, yet a recording already running is not stopped either.
      file.record = true;
      std::string name;
      if (!(words >> name)) break;
      if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) {
        SESSION_LOG(WARN, "ProcessConfigFile") << "Refusing recording file name " << name
                                               << ": only a plain file name is allowed";
      }
      else
        file.recordName = name;
    } else {
      used = false;
    }
    if (!used) {
      SESSION_LOG(DEBUG, "ProcessConfigFile") << "Ignoring " << key << " " << value;
    }
  }
}

namespace {

// The dead-stream watch's switches, copied from the settings at the first
// sample of the process.
struct DeadStreamSwitches {
  // Counts every sample as dead, even on a live stream, until the call has moved to an open proxy.
  bool simulate = false;
  // Takes precedence over simulate, as the watch then returns before it counts anything.
  bool disabled = false;
};
std::mutex g_switches_mutex;
std::optional<DeadStreamSwitches> g_switches;

// Returns a copy, so the lock is held only for the lookup. Changes to the two settings after the
// first sample have no effect until RereadDeadStreamSwitchesForTesting clears the stored values.
DeadStreamSwitches Switches() {
  std::lock_guard<std::mutex> lock(g_switches_mutex);
  if (!g_switches) {
    const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
    g_switches = DeadStreamSwitches{settings.simulate_no_udp_, settings.dead_stream_detection_off_};
  }
  return *g_switches;
}

// With a check every 100 ms, about 50 of them pass within the 5000 ms of grace before a silent
// microphone is reported.
constexpr uint32_t kMonitorPeriodMs = 100;
constexpr int64_t kMonitorGraceMs = 5000;
// The full-range level a microphone has to exceed once for the check to end; exactly 300 is not
// enough.
constexpr unsigned kMicLevelOk = 300;

}  // namespace

void RtpImpl::RtpSessionImpl::RereadDeadStreamSwitchesForTesting() {
  std::lock_guard<std::mutex> lock(g_switches_mutex);
  g_switches.reset();
}

// Hands call to the SIP session's callback queue instead of running it here, so the observer's
// work does not run inside this method. The task carries its own copy of the observer pointer.
// False means that the SIP call or its observer is gone and nothing was posted; the microphone
// check relies on that.
bool RtpImpl::RtpSessionImpl::PostToObserver(const char* operation, const std::string& line,
                                             std::function<void(SsVoip::CallQualityObserver&)> call) {
  auto sip = sip_session_.lock();
  if (!sip) return false;
  auto observer = sip->GetCallQualityObserver();
  if (!observer) return false;
  SESSION_LOG_AT(DEBUG, operation) << line;
  sip->PostCallbackTask([observer, call = std::move(call)] { call(*observer); });
  return true;
}

// ReportQuality calls this with report_mutex_ held, so it must not take that lock itself.
unsigned RtpImpl::RtpSessionImpl::ReceiveSamplesPerMs() {
  webrtc::CodecInst codec{};
  if (Wrapper<webrtc::VoECodec>(*rtp_impl_)->GetRecCodec(channel_.number, codec) != 0) {
    // Nothing received yet: this report assumes 8, the next one asks again.
    SESSION_LOG(ERROR, "ReportQuality") << "Failed to get receiving codec";
    return 0;
  }
  return RtpSessionQuality::SamplesPerMs(codec);
}

// Takes one set of statistics, compares it with the earlier ones under report_mutex_, and passes
// it on to the log, the call information and the observer. A query that fails is logged and its
// figures are emptied, so the remaining ones are still reported. The SIP call's timer, a closing
// session and a rebuild all lead here.
int RtpImpl::RtpSessionImpl::ReportQuality() {
  RtpSessionQuality::Figures figures;
  unsigned samplesPerMs;
  {
    Wrapper<webrtc::VoENetEqStats> neteq(*rtp_impl_);
    Wrapper<webrtc::VoERTP_RTCP> rtcp(*rtp_impl_);
    Wrapper<webrtc::VoECallReport> report(*rtp_impl_);
    ProcessConfigFile();
    {
      std::lock_guard<std::mutex> lock(report_mutex_);
      if (samples_per_ms_ == 0) samples_per_ms_ = ReceiveSamplesPerMs();
      samplesPerMs = samples_per_ms_ ? samples_per_ms_ : 8;
    }
    const int channel = channel_.number;
    if (report->GetRoundTripTimeSummary(channel, figures.rtt) != 0) {
      SESSION_LOG(ERROR, "ReportQuality") << "GetRoundTripTimeSummary failed";
      figures.rtt = webrtc::StatVal();
    }
    // The echo figures are asked for only while echo cancelling is on; otherwise they stay as
    // constructed and no failure is logged.
    if (VoipEngineConfig::Instance().Get(&VoipEngineSettings::echo_canceling_) &&
        report->GetEchoMetricSummary(figures.echo) != 0) {
      SESSION_LOG(ERROR, "ReportQuality") << "GetEchoMetricsSummary failed";
      figures.echo = webrtc::EchoStatistics();
    }
    if (neteq->GetNetworkStatistics(channel, figures.network) != 0) {
      SESSION_LOG(ERROR, "ReportQuality") << "GetNetworkStatistics failed";
      figures.network = webrtc::NetworkStatisticsEx();
    }
    if (rtcp->GetRTCPStatistics(channel, figures.rtcp) != 0) {
      SESSION_LOG(ERROR, "ReportQuality") << "GetRTCPStatistics failed";
      figures.rtcp = webrtc::CallStatistics();
      figures.rtcp.rttMs = 0;
    }
  }
  // Without a current engine there is no call information; the statistics
  // are still logged and the observer told.
  std::shared_ptr<CallInfo> info;
  try {
    if (auto engine = std::dynamic_pointer_cast<VoipEngine>(VoipEngineMgr::Instance().GetCurrentVoipEngine()))
      info = engine->GetCallInfo();
  } catch (const std::exception& e) {
    SESSION_LOG(DEBUG, "ReportQuality") << "No call information to record: " << e.what();
  }
  std::string text;
  bool delaysChanged;
  {
    // The SIP call's timer and a closing thread may report at once.
    std::lock_guard<std::mutex> lock(report_mutex_);
    text = quality_.Compare(figures, samplesPerMs);
    // The difference is in milliseconds, and the division makes it the call's length in whole
    // seconds: 65400 becomes 65.
    if (info) quality_.Record(figures, *info, Timestamp::Difference(Timestamp().Now(), call_start_) / 1000);
    delaysChanged = quality_.DelaysChanged(figures);
  }
  if (!text.empty()) {
    SESSION_LOG(INFO, "ReportQuality") << "Media Statistics" << text;
  }
  if (delaysChanged) {
    // Copied as plain numbers, because the posted task may run after figures is gone.
    const int buffer = figures.network.currentBufferSize, loss = figures.network.currentPacketLossRate;
    PostToObserver("ReportQuality", "Caling CallQualityObserver::OnChangeDelays",
                   [buffer, loss](SsVoip::CallQualityObserver& observer) { observer.OnChangeDelays(buffer, loss); });
  }
  return 0;
}

// Ends the receive run and writes its closing report. The flag is read and cleared in one locked
// step, so of two callers only one reports. The engine's own receiving is not stopped here; that
// happens when the channel is closed. With skipReport only the flags are cleared.
void RtpImpl::RtpSessionImpl::FinishCallReport(bool skipReport) {
  bool wasReceiving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_pending_ = false;
    wasReceiving = receiving_;
    receiving_ = false;
  }
  if (!wasReceiving || skipReport) return;
  ReportQuality();
  std::ostringstream report;
  WriteCallReport(report);
  NORV_LOG(norv::log::INFO, norv::log::GENERAL) << report.str();
}

// Lets the engine write its own report to a file and puts a summary into out. A failed file is
// only logged, and figures that cannot be read appear as their empty values, so the summary always
// has the same lines.
void RtpImpl::RtpSessionImpl::WriteCallReport(std::ostream& out) {
  Wrapper<webrtc::VoECallReport> report(*rtp_impl_);
  // Only the private folder: a shared one would let another user plant a
  // link in the report's place.
  const std::string folder = plat::fs::TempDir();
  if (folder.empty()) {
    SESSION_LOG(DEBUG, "WriteCallReport") << "error while opening temp path";
  } else {
    const std::string path = folder + "VoIP_call_report.txt";
    if (report->WriteReportToFile(path.c_str()) != 0) {
      SESSION_LOG(WARN, "WriteCallReport") << "Cannot write " << path;
    }
  }
  webrtc::EchoStatistics echo{};
  webrtc::StatVal rtt{};
  int dead = 0, alive = 0;
  if (report->GetEchoMetricSummary(echo) != 0) echo = webrtc::EchoStatistics();
  if (report->GetRoundTripTimeSummary(channel_.number, rtt) != 0) rtt = webrtc::StatVal();
  if (report->GetDeadOrAliveSummary(channel_.number, dead, alive) != 0) dead = alive = 0;
  out << "Call Report:\n"
      << "Network Packet Round Trip Time (RTT) min=" << rtt.min << ", max=" << rtt.max << ", avg=" << rtt.average
      << "\n"
      << "Dead-or-Alive Connection Detections: dead=" << dead << ", alive=" << alive << "\n"
      << "Echo Metrics:\n";
  // The headings after the first begin with a line break, which leaves a blank line between the
  // blocks.
  const std::pair<const char*, const webrtc::StatVal*> metrics[] = {
      {"erl:\n", &echo.erl}, {"\nerle:\n", &echo.erle}, {"\nrerl:\n", &echo.rerl}, {"\na_nlp:\n", &echo.a_nlp}};
  for (const auto& [heading, value] : metrics) {
    out << heading << "  min: " << value->min << " [dB]\n"
        << "  max: " << value->max << " [dB]\n"
        << "  avg: " << value->average << " [dB]\n";
  }
}

// Receives the engine's liveness samples, one every 2 seconds, and counts dead ones in a row; a
// live one sets the count back to 0. The count tells the observer of each change, hangs up a call
// that once had RTP, and tells the SIP call when none ever came. With a hang-up count of 15, for
// example, a stream that dies is ended after 15 samples, about 30 seconds.
void RtpImpl::RtpSessionImpl::OnPeriodicDeadOrAlive(int channel, bool alive) {
  const DeadStreamSwitches switches = Switches();
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  // A negative setting is raised to 0 before the conversion, as it would otherwise become a huge
  // count that is never reached.
  const unsigned hangupCount = static_cast<unsigned>(std::max(0, settings.dead_checks_before_hangup_));
  const unsigned fallbackCount = static_cast<unsigned>(std::max(0, settings.simulated_failure_checks_));
  if (switches.disabled) {
    SESSION_LOG(TRACE1, "OnPeriodicDeadOrAlive") << "Dead stream detection is disabled";
    return;
  }
  if (alive && !switches.simulate) {
    // A live stream is logged at its first sample and then at every thirtieth, which is once a
    // minute.
    if (alive_count_ % 30 == 0) {
      SESSION_LOG(DEBUG, "OnPeriodicDeadOrAlive") << "The channel " << channel << " is alive";
    }
    ++alive_count_;
    dead_count_ = 0;
  } else {
    SESSION_LOG(WARN, "OnPeriodicDeadOrAlive") << "The channel " << channel << " is dead";
    ++dead_count_;
  }
  const unsigned dead = dead_count_;
  if (switches.simulate && dead >= fallbackCount) {
    std::shared_ptr<TransportProxy> proxy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      proxy = transport_proxy_;
    }
    if (proxy && proxy->IsOpen()) {
      SESSION_LOG(TRACE1, "OnPeriodicDeadOrAlive") << "Simulation: We have falled back to the transport lib. "
                                                   << "I will not simulate more problems now.";
      return;
    }
  }
  // The exchange stores the new count and yields the old one, so the observer hears only of
  // changes. Three dead samples and a live one are reported as 2, 4, 6 and then 0 seconds; further
  // live samples report nothing.
  if (dead != notified_dead_count_.exchange(dead)) {
    const unsigned seconds = dead * 2;
    PostToObserver("OnPeriodicDeadOrAlive", "Caling CallQualityObserver::OnDeadStream(" + std::to_string(seconds) + ")",
                   [seconds](SsVoip::CallQualityObserver& observer) { observer.OnDeadStream(seconds); });
  }
  // A count of 0 in the settings must not hang up a stream that is alive.
  if (alive_count_ != 0 && dead > 0 && dead >= hangupCount) {
    // The count goes on growing after the limit is reached, so each later dead sample comes here
    // again. The exchange lets only the first of them start a hang-up.
    if (!dead_call_hung_up_.exchange(true)) {
      SESSION_LOG(WARN, "OnPeriodicDeadOrAlive") << "Shutting down dead call. Somehow we lost RTP.";
      // The hang-up waits on SIP work, which must not hold the engine's thread.
      try {
        // The thread holds the media engine, not the session, so the session can be destroyed
        // while the hang-up is still under way.
        std::thread([engine = rtp_impl_] { engine->DoHangup(1001, "The RTP stream is dead"); }).detach();
      } catch (const std::system_error& e) {
        // The next dead period tries again.
        SESSION_LOG(ERROR, "OnPeriodicDeadOrAlive") << "Cannot start the hang-up: " << e.what();
        dead_call_hung_up_ = false;
      }
    } else {
      SESSION_LOG(DEBUG, "OnPeriodicDeadOrAlive") << "I have called hangup already.";
    }
  }
  // Equality sends the notice once, as the count passes the limit, and not again for each later
  // sample. A limit of 0 never sends it, because a stream without a live sample has a dead count
  // of at least 1 here.
  if (alive_count_ == 0 && dead == fallbackCount) {
    if (auto sip = sip_session_.lock()) {
      try {
        std::thread([sip] { sip->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL); }).detach();
      } catch (const std::system_error& e) {
        SESSION_LOG(ERROR, "OnPeriodicDeadOrAlive") << "Cannot tell the SIP call that no RTP arrived: " << e.what();
      }
    }
  }
}

// Begins a new period of grace for the microphone: after playout starts, after unmuting and after
// a change of device. If a check is already waiting on the timer it simply goes on with the new
// start time, so no second chain arises.
void RtpImpl::RtpSessionImpl::StartMicLevelCheck() {
  if (mic_muted_) {
    SESSION_LOG(DEBUG, "StartMicLevelCheck") << "Mute is on. Aborting mic monitor";
    return;
  }
  SESSION_LOG(DEBUG, "StartMicLevelCheck") << "Starting mic level monitor to detect missing input levels";
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor_start_ = std::make_shared<Timestamp>(Timestamp().Now());
    mic_valid_ = false;
  }
  ScheduleNextStartupMonitorCheck();
}

// Puts one check on the manager's timer. monitor_pending_ is raised under the lock before posting,
// so that starts from several threads lead to a single chain.
void RtpImpl::RtpSessionImpl::ScheduleNextStartupMonitorCheck() {
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_pending_ != 0) {
      SESSION_LOG(DEBUG, "ScheduleNextStartupMonitorCheck")
          << "Seems like we are already checking. We don't need more than one checking loop";
      return;
    }
    monitor_pending_ = 1;
  }
  // The timer gets a weak reference, so a waiting check does not keep a finished session alive.
  std::weak_ptr<RtpSessionImpl> self = weak_from_this();
  RtpImpl::PostTimerTask([self] { OnScheduleNextStartupMonitorCheck1(self); }, kMonitorPeriodMs);
}

void RtpImpl::RtpSessionImpl::OnScheduleNextStartupMonitorCheck1(const std::weak_ptr<RtpSessionImpl>& weak) {
  auto self = weak.lock();
  if (!self) {
    SESSION_LOG(TRACE1, "OnScheduleNextStartupMonitorCheck1") << "No self";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(self->monitor_mutex_);
    // Lowered before anything else, since the check itself schedules the next one and would be
    // turned away while the count is still 1.
    --self->monitor_pending_;
  }
  // The chain ends here for good when the session is closed or the call was hung up as dead; no
  // further check is posted.
  if (self->IsClosed() || self->dead_call_hung_up_) {
    SESSION_LOG(TRACE1, "OnScheduleNextStartupMonitorCheck1") << "Will not call OnScheduleNextStartupMonitorCheck2()";
    return;
  }
  self->OnScheduleNextStartupMonitorCheck2();
}

// Does one check of the microphone level and posts the next one unless the microphone has proved
// itself. It needs the level to exceed kMicLevelOk once; after that the chain ends until
// StartMicLevelCheck begins a new one.
void RtpImpl::RtpSessionImpl::OnScheduleNextStartupMonitorCheck2() {
  if (mic_valid_) {
    SESSION_LOG(TRACE1, "OnScheduleNextStartupMonitorCheck2")
        << "Ending this checking loop. Everything is fine or totally broken";
    return;
  }
  // A muted microphone cannot be judged, so the chain only keeps itself going. Unmuting while
  // sending restarts the period of grace through MuteMic.
  if (mic_muted_) {
    ScheduleNextStartupMonitorCheck();
    return;
  }
  try {
    unsigned level = 0;
    if (Wrapper<webrtc::VoEVolumeControl>(*rtp_impl_)->GetSpeechInputLevelFullRange(level) != 0) {
      SESSION_LOG(WARN, "OnScheduleNextStartupMonitorCheck2") << "Cannot determine the mic level. Detection aborted!";
      // Marks the microphone valid although nothing was measured, because that is what ends the
      // chain. An exception, in contrast, leaves the mark false, and the next check tries again.
      mic_valid_ = true;
    } else {
      SESSION_LOG(TRACE1, "OnScheduleNextStartupMonitorCheck2") << "Mic level is : " << level;
      if (level > kMicLevelOk) {
        SESSION_LOG(DEBUG, "OnScheduleNextStartupMonitorCheck2") << "Mic level seems OK. Marking mic as valid.";
        mic_valid_ = true;
      }
    }
  } catch (const std::exception& e) {
    SESSION_LOG(ERROR, "OnScheduleNextStartupMonitorCheck2") << "Caught exception while checking mic level:"
                                                             << e.what();
  }
  // Read once, so that the decision, the message and the stored result below cannot disagree if
  // another thread restarts the check meanwhile.
  const bool valid = mic_valid_;
  int64_t elapsedMs = 0;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_start_) elapsedMs = Timestamp::Difference(Timestamp().Now(), *monitor_start_);
  }
  // Each state is reported once. A microphone silent for more than 5000 ms gives one problem
  // notice; when the level later rises to 800, one notice of recovery follows. A microphone that
  // works from the start is never mentioned.
  const bool notify = valid ? problem_reported_.load() : !problem_reported_ && elapsedMs > kMonitorGraceMs;
  if (notify &&
      PostToObserver("OnScheduleNextStartupMonitorCheck2",
                     std::string("Calling CallQualityObserver::OnMicInputLevel: ") +
                         (valid ? "Mic is OK" : "We have a problem with the mic"),
                     [valid](SsVoip::CallQualityObserver& observer) { observer.OnMicInputLevel(valid); })) {
    // Changed only when the notice was really posted, so a problem that found no observer is
    // offered again at the next check.
    problem_reported_ = !valid;
  }
  // The chain goes on even after the problem was reported, as that is how a recovery is noticed.
  if (!valid) ScheduleNextStartupMonitorCheck();
}

// Replaces the channel after a device failure and restores the call on it. The three flags have to
// be read first, because the stops below clear them. After that the order is new channel,
// transport, far end, codec and DTMF type, and only then the starts. An exception on the way
// leaves the remaining steps undone and goes to the caller.
int RtpImpl::RtpSessionImpl::ResetAudioAfterFailure() {
  SESSION_LOG(WARN, "ResetAudioAfterFailure") << "I will reset the audio session object. This may cause side-effects!";
  bool sending, receiving, playing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sending = sending_;
    receiving = receiving_;
    playing = playing_;
  }
  StopPlayback();
  FinishCallReport(false);
  StopSend();
  std::shared_ptr<TransportProxy> proxy;
  std::shared_ptr<webrtc::udp_transport::VoiceChannelTransport> udp;
  bool installed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared so that InitComm sets the transport up again for the new channel.
    comm_initialized_ = false;
    // Copied, not moved like the UDP transport: the proxy keeps its connection and serves the new
    // channel. external_transport_installed_ also keeps its value, so the starts at the end do not
    // turn into pending ones.
    proxy = transport_proxy_;
    udp = std::move(native_udp_);
    installed = external_transport_installed_;
  }
  // The old UDP module lets go of the ports before the new one binds them.
  udp.reset();
  // The engine has to drop the proxy under the old channel number, which Close sets to -1 in the
  // next step.
  if (proxy && installed) Wrapper<webrtc::VoENetwork>(*rtp_impl_)->DeRegisterExternalTransport(channel_.number);
  channel_.Close();
  Init();
  InitComm();
  if (proxy) {
    // Received packets go to the new channel from now on.
    proxy->SetChannel(channel_.number);
    if (installed) Wrapper<webrtc::VoENetwork>(*rtp_impl_)->RegisterExternalTransport(channel_.number, *proxy);
  } else {
    std::string ip;
    uint16_t rtpPort = 0, rtcpPort = 0;
    bool known;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      known = has_remote_;
      ip = remote_ip_;
      rtpPort = remote_rtp_port_;
      rtcpPort = remote_rtcp_port_;
    }
    // The far end, not our own receiver: a rebuilt channel sends where the
    // call was sending before.
    if (known) SetSendDestination(ip, rtpPort, rtcpPort);
  }
  // A new channel starts on the engine's first codec.
  if (const int codec = codec_handle_; codec >= 0) SetCodec(codec);
  // The payload type belongs to the channel, so the new one has to be told again.
  if (const int events = dtmf_payload_type_; events >= 0) SetDtmfPayloadType(events);
  // Only what ran before is started again. A call that was merely ringing or receive-only thus
  // comes back in the same state.
  if (sending) StartSend();
  if (receiving) StartReceive();
  if (playing) StartPlaybackAndMisc();
  return 0;
}

}  // namespace norv::impl
