#pragma once
// One call's media: a voice-engine channel and the path its RTP and RTCP
// take, plain UDP sockets or two channels of the multiplexed transport.
// Made only by RtpImpl::CreateSession and always held by shared reference.
//
// Threads: the SIP call's threads make the interface calls; the transport's
// worker runs OnFinalConnect (and through it the pending starts); the voice
// engine's timer thread reports dead-or-alive samples; the VoIP manager's
// timer runs the microphone monitor. mutex_ guards the transport set-up, the
// start and stop flags and the codec tables; the proxy is never called while
// it is held. Every call to the call-quality observer is posted to the SIP
// call's callback sequence.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voice_engine/VoENetwork.h"
#include "voip/RtpImpl.h"
#include "voip/RtpSessionQuality.h"
#include "voip/SsVoip.h"
#include "voip/Timestamp.h"

namespace webrtc {
class VoEBase;
namespace udp_transport {
class VoiceChannelTransport;
}
}  // namespace webrtc

namespace norv {
class CallInfo;
}

namespace norv::impl {

class RtpImpl::RtpSessionImpl : public VoipEngineRtp::RtpSession,
                                public webrtc::VoEConnectionObserver,
                                public std::enable_shared_from_this<RtpImpl::RtpSessionImpl> {
 public:
  // The voice-engine channel the session owns.
  struct Channel {
    int number = -1;
    webrtc::VoEBase* base = nullptr;
    // Throws the session's exception when the engine has no channel left.
    void Create(webrtc::VoEBase* api);
    // Stops and deletes the channel; 0 when there was none.
    int Close();
  };

  RtpSessionImpl(std::shared_ptr<RtpImpl> rtp, std::weak_ptr<SipSession> sipSession, std::string localIp,
                 uint16_t rtpPort, uint16_t rtcpPort);
  ~RtpSessionImpl() override;
  RtpSessionImpl(const RtpSessionImpl&) = delete;
  RtpSessionImpl& operator=(const RtpSessionImpl&) = delete;

  void Init();

  void GetLocalReceiver(std::string& ip, uint16_t& rtpPort, uint16_t& rtcpPort) override;
  int SetInputDevice(int micHandle) override;
  int SetOutputDevice(int speakerHandle) override;
  int SetAecBasedOnDevice() override;
  int ToggleSpeakerphone() override;
  void StopPlayback() override;
  void StartPlaybackAndMisc() override;
  void EnumCodecs(std::vector<Codec>& out) override;
  void StartSend() override;
  void StopSend() override;
  void StartReceive() override;
  void FinishCallReport(bool skipReport) override;
  int SetCodec(int codecHandle) override;
  int GetSendCodecName(std::string& out) override;
  void SetAec(bool enable) override;
  int SetNs(bool enable) override;
  int SetAgc(bool enable, int gainDb) override;
  void StartDebugRecording(const std::string& fileName) override;
  void StopDebugRecording() override;
  void SetRecordingPath(const std::string& folder) override;
  int SetPlaybackPath(const std::string& file, bool loop, bool mixWithMic, int fileFormat,
                      float volumeScaling) override;
  void SetSendDestination(std::string ip, uint16_t rtpPort, uint16_t rtcpPort) override;
  int GetCodecHandleFromId(int payloadType) override;
  int GetCodecIdFromHandle(int codecHandle) override;
  int GetCodecIdFromName(const std::string& codec) override;
  void DialDtmf(const std::string& digits) override;
  void SetDtmfPayloadType(int payloadType) override;
  void MuteMic(bool mute) override;
  int SetMicGain(int percent) override;
  int SetSpeakerVolume(unsigned percent) override;
  int StartPlayingFileLocally(const std::string& file) override;
  int StopPlayingFileLocally() override;
  int GetAudioLevels(int& speakerLevel, int& micLevel) override;
  bool IsReceiveOnly() override;
  void SetCallStartTime(const Timestamp& start) override;
  void GetDefaultMicrophone(int& handle, int& gainPercent) override;
  void GetDefaultSpeaker(int& handle, int& volumePercent) override;
  int ReportQuality() override;
  void Close() override;
  void OnCallIsActive(const std::string& callId) override;
  void ConnectTroughMux(const transport::TransportServerConfig& server, const std::string& finalHost,
                        uint16_t rtpPort, uint16_t rtcpPort, const std::string& callId,
                        std::function<void(bool)> done) override;
  bool ParseIpPort(std::string& ip, int& rtpPort, int& rtcpPort) override;
  int ResetAudioAfterFailure() override;

  // On a voice-engine thread every 2 s once sending started.
  void OnPeriodicDeadOrAlive(int channel, bool alive) override;
  // The call summary after the engine has written its own report file.
  void WriteCallReport(std::ostream& out);

  // The start-up microphone monitor: a check every 100 ms on the manager's
  // timer until the microphone shows a level, telling the observer once
  // after 5 s of silence and once when a level follows.
  void StartMicLevelCheck();
  void ScheduleNextStartupMonitorCheck();
  static void OnScheduleNextStartupMonitorCheck1(const std::weak_ptr<RtpSessionImpl>& self);
  void OnScheduleNextStartupMonitorCheck2();

  // The simulation and disabling switches of the dead-stream watch are read
  // once per process; tests read them again.
  static void RereadDeadStreamSwitchesForTesting();

  void OnFinalConnect(bool success);
  bool IsClosed();
  void UpdateDeviceCallInfo();
  int channel() const { return channel_.number; }

  // The forms the engine gets with a mode of its own.
  int SetAec(bool enable, int mode);
  int SetNs(bool enable, int mode);
  int SetAgc(bool enable, int gainDb, int mode);
  // The per-user override of the audio processing, "NorvConfig.txt" in the
  // private temporary folder; Init runs it.
  void ProcessConfigFile();

 private:
  // A device's name and unique id as the engine gives them.
  struct DeviceName {
    static constexpr size_t kSize = 128;
    char name[kSize] = {};
    char uuid[kSize] = {};
  };
  // What the override file asks for, starting from the configuration.
  struct OverrideFile {
    bool aec = true, ns = true, agc = true, record = false;
    int aecMode = 0, aecmMode = 0, nsMode = 0;
    std::string recordName;
  };
  static bool SimulatedFailure(const std::string& uuid);
  // Whether a fresh listing still has the device: one that failed because
  // it went is not black-listed, so that it is offered again when it
  // comes back.
  bool StillListed(bool microphone, const std::string& uuid);
  static bool WritablePlainFile(const std::string& path, const char* operation);
  void DefaultDevice(bool microphone, int& handle, int& percent);
  void ReadOverrideFile(const std::string& path, OverrideFile& file);
  void InitComm();
  void InitCommIsLocked();
  // Writes the call information of the current VoIP engine; without one the
  // failure is logged and swallowed, so teardown never throws.
  void WriteCallInfo(const char* operation, const std::function<void(CallInfo&)>& write);
  // Posts the call onto the SIP call's callback sequence after logging the
  // line; false, and nothing logged, without a SIP call or observer.
  bool PostToObserver(const char* operation, const std::string& line,
                      std::function<void(SsVoip::CallQualityObserver&)> call);
  // The receive codec's RTP clock in samples per millisecond; 0 while the
  // channel has received nothing.
  unsigned ReceiveSamplesPerMs();

  std::unique_ptr<Wrapper<webrtc::VoEBase>> voe_base_;
  std::shared_ptr<RtpImpl> rtp_impl_;
  std::mutex mutex_;
  std::mutex voe_base_mutex_;
  Channel channel_;
  // Set from the SIP call's threads, read on the transport's worker too.
  std::atomic<int> mic_device_{-1};
  int speaker_device_ = -1;
  int reported_mic_device_ = -1;
  int reported_speaker_device_ = -1;
  bool sending_ = false;
  bool receiving_ = false;
  bool comm_initialized_ = false;
  std::map<int, int> codec_handles_;
  std::string rtp_receiver_ip_addr_;
  uint16_t rtp_receiver_port_;
  uint16_t rtcp_receiver_port_;
  // Read by the monitor's timer without mutex_.
  std::atomic<bool> mic_muted_{false};
  std::shared_ptr<TransportProxy> transport_proxy_;
  bool external_transport_installed_ = false;
  bool send_pending_ = false;
  bool receive_pending_ = false;
  bool closed_ = false;
  std::vector<Codec> codecs_;
  std::weak_ptr<SipSession> sip_session_;
  std::shared_ptr<webrtc::udp_transport::VoiceChannelTransport> native_udp_;
  bool playing_ = false;
  std::shared_ptr<int> sent_packets_;
  int total_sent_packets_ = 0;
  std::mutex close_mutex_;
  // A failed final connect tells the SIP call once.
  bool no_rtp_notified_ = false;
  Timestamp call_start_;
  bool counted_ = false;

  // The remote media address last given, restored after a reset.
  bool has_remote_ = false;
  std::string remote_ip_;
  uint16_t remote_rtp_port_ = 0;
  uint16_t remote_rtcp_port_ = 0;
  // The send codec last set, applied again to a rebuilt channel.
  std::atomic<int> codec_handle_{-1};
  // The far end's telephone-event payload type, likewise; -1: the engine's.
  std::atomic<int> dtmf_payload_type_{-1};

  // The quality report's state.
  std::mutex report_mutex_;
  RtpSessionQuality quality_;
  unsigned samples_per_ms_ = 0;

  // The dead-stream watch, on the engine's thread; StartReceive resets it.
  std::atomic<unsigned> dead_count_{0};
  std::atomic<unsigned> alive_count_{0};
  std::atomic<unsigned> notified_dead_count_{0};
  std::atomic<bool> dead_call_hung_up_{false};

  // The microphone monitor.
  std::mutex monitor_mutex_;
  int monitor_pending_ = 0;
  std::shared_ptr<Timestamp> monitor_start_;
  std::atomic<bool> mic_valid_{false};
  std::atomic<bool> problem_reported_{false};
};

// Keeps up to 100 full-range microphone levels and, more than 2950 ms after
// the last evaluation, answers whether they showed a practically silent
// microphone (mean and deviation below 300), logging them; process-wide and
// locked, so any thread may call it.
bool SetMicStat(int level);

}  // namespace norv::impl
