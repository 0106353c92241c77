#pragma once
// The media engine: owns the process's voice engine, lists its devices
// (black-listed and inactive ones left out, names made unique), routes the
// engine's trace into the log as "[WEBRTC] " lines, hangs the call up once
// on a critical audio error and watches the sending channel's outgoing RTP.
// Always held by shared reference (Create). Device lists and destruction run
// on the VoIP engine's threads; CallbackOnError on a voice-engine thread,
// which only logs and posts to the VoIP manager; the RTP-sent hook on the
// sending thread; the watchdog's checks on the manager's timer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <webrtc/common_types.h>

#include "voice_engine/VoEBase.h"
#include "voip/VoipEngineRtp.h"

namespace webrtc {
class VoiceEngine;
}

namespace norv {
class SsVoip;
}

namespace norv::impl {

// Whether an audio endpoint is usable: the sound server's sink or source of
// that name exists and its active port is not unavailable. A server that
// cannot be reached, or a failed question, counts as active.
class QueryAudioDevive {
 public:
  static bool IsDeviceActive(const std::string& id);

  // The answers tests give instead of a sound server: true with the state
  // (1 active), false for a failed query. An empty function restores the
  // server, asked afresh at the next question.
  using Answer = std::function<bool(const std::string& id, int& state)>;
  static void SetForTesting(Answer answer);
};

class TransportProxy;

class RtpImpl : public VoipEngineRtp, public std::enable_shared_from_this<RtpImpl>, public webrtc::VoiceEngineObserver {
 public:
  class RtpSessionImpl;
  using TransportProxy = norv::impl::TransportProxy;

  // Holds one voice-engine sub-interface for one use.
  template <class Api>
  class Wrapper {
   public:
    explicit Wrapper(RtpImpl& engine);
    ~Wrapper();
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    Api* operator->() const { return api_; }

   private:
    Api* api_;
  };

  class VoiceEngineLogProxy : public webrtc::TraceCallback {
   public:
    void Print(webrtc::TraceLevel level, const char* message, int length) override;
    // The log level of a trace level, and the text after the trace's header.
    static int LogLevel(int traceLevel);
    static std::string Cut(const std::string& text);
  };

  // Builds and initialises one; throws ExceptionBase<VoipEngineRtp>.
  static std::shared_ptr<RtpImpl> Create(const std::weak_ptr<SsVoip>& engine);
  // Points VoipEngineRtp::CreateInstance here.
  static void Install();

  explicit RtpImpl(std::weak_ptr<SsVoip> engine);
  ~RtpImpl() override;
  void Initialize();

  std::shared_ptr<RtpSession> CreateSession(const std::weak_ptr<SipSession>& owner, const std::string& localIp,
                                            uint16_t rtpPort, uint16_t rtcpPort) override;
  void EnumRecordingDevices(DeviceList& devices) override { EnumAudioDevices(devices, true); }
  void EnumPlayoutDevices(DeviceList& devices) override { EnumAudioDevices(devices, false); }
  void EnumAudioDevices(DeviceList& devices, bool recording);
  void BlacklistMic(const std::string& uuid);
  void BlacklistSpeaker(const std::string& uuid);

  void CallbackOnError(int channel, int errCode) override;
  void DoHangup(int code, const std::string& reason);

  void StartMonitoringChannel(int channel, std::weak_ptr<int> counter);
  void StopMonitoringChannel(int channel);
  static void GlobalRtpOnSendCallback(int channel);
  void GlobalRtpOnSendCallback2(int channel);
  // chain names the monitoring run the check was scheduled for: a check of
  // an earlier run ends there, so a restart never adds a second chain.
  static void OnTimerMonitorRtpTraffic(const std::weak_ptr<RtpImpl>& engine, uint64_t chain);
  void OnTimerMonitorRtpTraffic2(uint64_t chain);

  webrtc::VoiceEngine* voiceEngine() const { return voice_engine_.get(); }

  // The VoIP engine's election of a new device after 10020 (microphone) or
  // 10019 (speaker); runs on the manager's task thread.
  using DeviceLost = std::function<void(const std::shared_ptr<SsVoip>& engine, bool microphone)>;
  static void SetDeviceLostHandler(DeviceLost handler);

  // Tests replace the manager's task and timer posting and the watchdog's
  // millisecond clock; empty functions restore them.
  struct Hooks {
    std::function<void(std::function<void()>)> postTask;
    std::function<void(std::function<void()>, uint32_t)> postToTimer;
    std::function<int64_t()> nowMs;
  };
  static void SetHooksForTesting(Hooks hooks);
  // A task on the manager's timer after delayMs, or on the test's hook.
  static void PostTimerTask(std::function<void()> task, uint32_t delayMs);

 private:
  struct Tracker {
    int64_t startMs;
    int64_t deadlineMs = 0;  // since the start; 0: not armed
    uint64_t chain = 0;      // the run whose checks may go on
  };
  void ScheduleCheck(uint64_t chain);
  // Under the watchdog's lock: whether the packet was the monitored channel's.
  bool PacketSent(int channel);

  std::shared_ptr<webrtc::VoiceEngine> voice_engine_;
  std::shared_ptr<Wrapper<webrtc::VoEBase>> voe_base_;
  VoiceEngineLogProxy log_proxy_;
  std::mutex hangup_mutex_;
  std::weak_ptr<SsVoip> voip_engine_;
  bool hung_up_ = false;
  std::mutex blacklist_mutex_;
  std::set<std::string> mic_blacklist_;
  std::set<std::string> speaker_blacklist_;
  // The watchdog's three members are guarded by its process-wide lock.
  int monitored_channel_ = -1;
  std::unique_ptr<Tracker> tracker_;
  std::weak_ptr<int> sent_counter_;
  uint64_t chains_ = 0;
  bool counted_ = false;
};

}  // namespace norv::impl
