#pragma once
// The engine behind every sub-interface. Each sub-interface counts its own
// references. API calls may come from any thread; the device and the timers
// run on the clock's thread. Delete waits for API calls still running.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "voice_engine/AudioDeviceModule.h"
#include "voice_engine/AudioLevelMeter.h"
#include "voice_engine/CaptureProcessor.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoEDtmf.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoENetEqStats.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoEVolumeControl.h"
#include "voice_engine/VoiceClock.h"
#include "voice_engine/VoiceEngine.h"

namespace norv::voice {

class Channel;
class FileRecorder;

// One sub-interface's reference count.
template <class Api>
class SubApiReferences : public Api {
 public:
  int Release() override {
    int count = references_.load();
    while (count > 0 && !references_.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : -1;
  }
  void AddReference() { ++references_; }
  int references() const { return references_; }

 private:
  std::atomic<int> references_{0};
};

class VoiceEngineImpl : public webrtc::VoiceEngine,
                        public SubApiReferences<webrtc::VoEBase>,
                        public SubApiReferences<webrtc::VoENetwork>,
                        public SubApiReferences<webrtc::VoECodec>,
                        public SubApiReferences<webrtc::VoERTP_RTCP>,
                        public SubApiReferences<webrtc::VoEDtmf>,
                        public SubApiReferences<webrtc::VoENetEqStats>,
                        public SubApiReferences<webrtc::VoECallReport>,
                        public SubApiReferences<webrtc::VoEFile>,
                        public SubApiReferences<webrtc::VoEHardware>,
                        public SubApiReferences<webrtc::VoEVolumeControl>,
                        public SubApiReferences<webrtc::VoEAudioProcessing>,
                        private webrtc::AudioTransportCb,
                        private webrtc::AudioDeviceErrorObserver,
                        private VoiceClock::Listener {
 public:
  VoiceEngineImpl();
  ~VoiceEngineImpl() override;

  bool HasReferences() const;
  // Returns once no API call is running.
  void WaitForCalls();
  // Counts an API call in flight for Delete.
  class Call {
   public:
    explicit Call(VoiceEngineImpl& engine);
    ~Call();
   private:
    VoiceEngineImpl& engine_;
  };

  // VoEBase
  int Init(webrtc::AudioDeviceModule* external_adm, webrtc::AudioProcessing* audioproc) override;
  int Terminate() override;
  int RegisterVoiceEngineObserver(webrtc::VoiceEngineObserver& observer) override;
  int DeRegisterVoiceEngineObserver() override;
  int GetVersion(char version[1024]) override;
  int LastError() override;
  int CreateChannel() override;
  int DeleteChannel(int channel) override;
  int StartReceive(int channel) override;
  int StopReceive(int channel) override;
  int StartPlayout(int channel) override;
  int StopPlayout(int channel) override;
  int StartSend(int channel) override;
  int StopSend(int channel) override;

  // VoENetwork
  int RegisterExternalTransport(int channel, webrtc::Transport& transport) override;
  int DeRegisterExternalTransport(int channel) override;
  int ReceivedRTPPacket(int channel, const void* data, size_t length) override;
  int ReceivedRTCPPacket(int channel, const void* data, size_t length) override;
  int RegisterDeadOrAliveObserver(int channel, webrtc::VoEConnectionObserver& observer) override;
  int DeRegisterDeadOrAliveObserver(int channel) override;
  int SetPeriodicDeadOrAliveStatus(int channel, bool enable, int sampleTimeSeconds) override;

  // VoECodec
  int NumOfCodecs() override;
  int GetCodec(int index, webrtc::CodecInst& codec) override;
  int SetSendCodec(int channel, const webrtc::CodecInst& codec) override;
  int GetSendCodec(int channel, webrtc::CodecInst& codec) override;
  int GetRecCodec(int channel, webrtc::CodecInst& codec) override;
  int SetVADStatus(int channel, bool enable, webrtc::VadModes mode, bool disableDTX) override;

  // VoERTP_RTCP
  int SetRTCPStatus(int channel, bool enable) override;
  int GetRTCPStatus(int channel, bool& enabled) override;
  int SetRTCP_CNAME(int channel, const char cName[256]) override;
  int GetRTCPStatistics(int channel, webrtc::CallStatistics& stats) override;
  int GetDroppedPackets(int channel, unsigned int& rtp, unsigned int& rtcp) override;
  int GetLocalSSRC(int channel, unsigned int& ssrc) override;

  // VoEDtmf
  int SendTelephoneEvent(int channel, int eventCode, bool outOfBand, int lengthMs, int attenuationDb) override;
  int SetSendTelephoneEventPayloadType(int channel, unsigned char type) override;

  // VoENetEqStats
  int GetNetworkStatistics(int channel, webrtc::NetworkStatisticsEx& stats) override;

  // VoECallReport
  int ResetCallReportStatistics(int channel) override;
  int GetRoundTripTimeSummary(int channel, webrtc::StatVal& delaysMs) override;
  int GetEchoMetricSummary(webrtc::EchoStatistics& stats) override;
  int GetDeadOrAliveSummary(int channel, int& dead, int& alive) override;
  int WriteReportToFile(const char* path) override;

  // VoEFile
  int StartPlayingFileLocally(int channel, const char* file, bool loop, webrtc::FileFormats format, float scale,
                              int startMs, int stopMs) override;
  int StopPlayingFileLocally(int channel) override;
  int IsPlayingFileLocally(int channel) override;
  int StartPlayingFileAsMicrophone(int channel, const char* file, bool loop, bool mix, webrtc::FileFormats format,
                                   float scale) override;
  int StopPlayingFileAsMicrophone(int channel) override;
  int IsPlayingFileAsMicrophone(int channel) override;
  int StartRecordingPlayout(int channel, const char* file, webrtc::CodecInst* codec, int maxSizeBytes) override;
  int StopRecordingPlayout(int channel) override;
  int StartRecordingMicrophone(const char* file, webrtc::CodecInst* codec, int maxSizeBytes) override;
  int StopRecordingMicrophone() override;

  // VoEHardware
  int SetAudioDeviceLayer(webrtc::AudioLayers layer) override;
  int GetAudioDeviceLayer(webrtc::AudioLayers& layer) override;
  int GetNumOfRecordingDevices(int& devices) override;
  int GetNumOfPlayoutDevices(int& devices) override;
  int GetRecordingDeviceName(int index, char name[128], char guid[128]) override;
  int GetPlayoutDeviceName(int index, char name[128], char guid[128]) override;
  int SetRecordingDevice(int index, webrtc::StereoChannel recordingChannel) override;
  int SetPlayoutDevice(int index) override;
  int SetLoudspeakerStatus(bool enable) override;
  int GetLoudspeakerStatus(bool& enabled) override;

  // VoEVolumeControl
  int SetSpeakerVolume(unsigned int volume) override;
  int GetSpeakerVolume(unsigned int& volume) override;
  int SetMicVolume(unsigned int volume) override;
  int GetMicVolume(unsigned int& volume) override;
  int SetInputMute(int channel, bool enable) override;
  int GetInputMute(int channel, bool& enabled) override;
  int GetSpeechInputLevel(unsigned int& level) override;
  int GetSpeechInputLevelFullRange(unsigned int& level) override;
  int GetSpeechOutputLevel(int channel, unsigned int& level) override;
  int GetSpeechOutputLevelFullRange(int channel, unsigned int& level) override;

  // VoEAudioProcessing
  int SetNsStatus(bool enable, webrtc::NsModes mode) override;
  int GetNsStatus(bool& enabled, webrtc::NsModes& mode) override;
  int SetAgcStatus(bool enable, webrtc::AgcModes mode) override;
  int GetAgcStatus(bool& enabled, webrtc::AgcModes& mode) override;
  int SetAgcConfig(webrtc::AgcConfig config) override;
  int GetAgcConfig(webrtc::AgcConfig& config) override;
  int SetEcStatus(bool enable, webrtc::EcModes mode) override;
  int GetEcStatus(bool& enabled, webrtc::EcModes& mode) override;
  int SetAecmMode(webrtc::AecmModes mode, bool enableCNG) override;
  int GetAecmMode(webrtc::AecmModes& mode, bool& enabledCNG) override;
  int SetEcMetricsStatus(bool enable) override;
  int GetEcMetricsStatus(bool& enabled) override;
  int GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) override;
  int EnableHighPassFilter(bool enable) override;
  bool IsHighPassFilterEnabled() override;
  int StartDebugRecording(const char* fileNameUTF8) override;
  int StopDebugRecording() override;

 private:
  // Runs use(device) with deviceMutex_ held, so that Terminate cannot free
  // the device meanwhile; its result, or -1 with LastError set.
  template <class Use>
  int WithDevice(const char* what, Use use);
  int Speech(int channel, bool fullRange, unsigned int& level, const char* what);
  void RecordedDataIsAvailable(const int16_t* samples, size_t samplesPerChannel, size_t channels,
                               uint32_t sampleRate) override;
  void NeedMorePlayData(size_t samplesPerChannel, size_t channels, uint32_t sampleRate, int16_t* samples) override;
  void CaptureDelivered() override;
  void OnErrorIsReported(ErrorCode error) override;
  void OnClockTick(int64_t nowUs) override;

  int Fail(int error, const char* what);
  int Succeed();
  // The channel, or null with LastError set.
  std::shared_ptr<Channel> Find(int channel, const char* what);
  int Result(int error, const char* what) { return error ? Fail(error, what) : Succeed(); }
  bool AnyChannel(bool (Channel::*state)() const);
  void Detach(Channel& channel);
  // Under deviceMutex_: 0 or the error code.
  int StartDevice(bool recording);
  // Under deviceMutex_ and mutex_: opens and starts one direction of the
  // device; a chosen device that does not open (gone since it was listed)
  // gives way to the default. A capture that opens gives the gain control
  // its microphone's volume. Whether the chosen one opened.
  bool OpenChosenOrDefault(bool recording);
  bool Capturing();
  void StopDeviceWhenIdle(bool recording);

  std::shared_ptr<VoiceClock> clock_;
  std::mutex mutex_;  // the members below
  bool initialized_ = false;
  std::unique_ptr<webrtc::AudioDeviceModule> device_;
  webrtc::AudioLayers layer_ = webrtc::kAudioPlatformDefault;
  std::map<int, std::shared_ptr<Channel>> channels_;
  int nextChannel_ = 0;
  webrtc::VoiceEngineObserver* observer_ = nullptr;
  int64_t nextTickUs_ = 0;
  int64_t lastStepAtUs_ = 0;  // when the device last stepped, on the clock
  bool recording_ = false, playing_ = false;

  std::mutex deviceMutex_;  // the device's start and stop
  std::mutex observerMutex_;  // held while the observer is called
  std::atomic<int> lastError_{0};
  std::atomic<int64_t> tickUs_{0};  // the step the device is in
  // When a new capture first delivered; written without any lock, as the
  // device may tell it holding its own.
  std::atomic<int64_t> deliveredUs_{INT64_MIN};
  std::mutex recorderMutex_;        // the two below, held while they write
  std::unique_ptr<FileRecorder> mixedRecorder_, microphoneRecorder_;
  CaptureProcessor processor_;
  // The microphone volume the gain control last saw; fed back to the device.
  std::atomic<int> micVolume_{255};
  AudioLevelMeter inputLevel_, outputLevel_;
  std::atomic<int> calls_{0};
  std::mutex callsMutex_;
  std::condition_variable callsDone_;
};

}  // namespace norv::voice
