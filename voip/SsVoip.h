#pragma once
// The audio controller's view of voice over IP: one engine at a time, made
// by the engine manager on its task thread and handed out as a shared
// reference. The callbacks and the observer are installed once, before the
// first call; the callbacks are then read by the engine's threads.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "voip/VoipEngineRtp.h"

namespace norv {

class CallInfo;

class SsVoip {
 public:
  // State a call had when it ended; a call is active in CONNECTED.
  enum CallStates { NOT_CONNECTED = 0, CALLING = 1, CONNECTING = 2, CONNECTED = 3, TERMINATED = 4 };

  // The engine's own hang-up codes; every other code is a SIP final status.
  enum HangupCodes {
    SIP_SHUT_DOWN = 700,
    AUDIO_DEVICE_LOST = 1000,
    RTP_STREAM_DEAD = 1001,
    RTP_FALLBACK_GAVE_UP = 1002,
    TRANSPORT_FALLBACK_FAILED = 1003,
    CALL_PHASE_FAILED = 1004,
    MEDIA_START_FAILED = 1005,
  };

  // Told about the running call. Called on the engine's threads (SIP event
  // thread, media threads, the manager's task thread); must not block.
  class CallQualityObserver {
   public:
    enum Transport { TCP = 0, UDP = 1, SSL = 2, MUX = 3 };

    // One audio device as the engine reports it.
    struct Device {
      int32_t handle = -1;
      std::string name;
      std::string uuid;
      // 1 microphone, 2 speaker, 0 neither.
      int32_t type = 0;
      // 1 elected after a loss, 2 from the device-change handling.
      int32_t status = 0;
    };

    virtual void OnChangeSipTransport(Transport transport) = 0;
    virtual void OnChangeRtpTransport(Transport transport) = 0;
    virtual void OnChangeDelays(int32_t jitter, int32_t packetLoss) = 0;
    virtual void OnDeadStream(uint32_t secondsWithoutMedia) = 0;
    virtual void OnDeviceChanges(Device& device) = 0;
    virtual void OnMicInputLevel(bool status) = 0;

   protected:
    ~CallQualityObserver() = default;
  };

  // One call as the audio controller asks for it; copied member-wise (the
  // re-dial keeps a copy).
  struct call_params {
    std::string user = "screen-share-plugin";
    std::string sip_uri;
    std::string sip_tls_uri;
    // Extra SIP headers of the INVITE, name to value.
    std::map<std::string, std::string> headers;
    // Handles; -1 means not chosen.
    int32_t mic = 0;
    int32_t speaker = 0;
    // -1 means not set.
    int32_t gain = -1;
    int32_t volume = -1;
    // RTP through the multiplexed transport from the start.
    bool rtp_over_mux = false;
    // Not read by the engine: SIP authentication has its own credentials.
    std::string auth_user;
    std::string auth_password;
    std::string auth_realm = "*";
    std::string auth_scheme = "Basic";
  };

  using HangupCallback = std::function<void(int code, const std::string& reason, CallStates state)>;
  using CallIdCallback = std::function<void(const std::string& callId)>;
  using MicMuteCallback = std::function<void(bool muted)>;
  using CallInfoCallback = std::function<void(const std::shared_ptr<CallInfo>& info)>;

  virtual ~SsVoip() = default;

  // Called on the audio controller's task thread; none posts work elsewhere.
  // Outside a call the device, gain, volume, level and playback operations
  // work on a temporary media session, so they need Init first.

  // Starts the SIP half and the media engine.
  virtual void Init() = 0;
  virtual void SetHangupCallback(HangupCallback callback) = 0;
  // Ends the call and blocks until the SIP side has ended it.
  virtual void Hangup(int code, const std::string& reason) = 0;
  // Hangup as the program exits: a silent peer holds it back a few seconds
  // only, so that the exit ends before the shutdown watchdog fires.
  virtual void HangupForExit(int code, const std::string& reason) { Hangup(code, reason); }
  virtual bool IsCallActive() = 0;
  virtual CallStates GetCallState() = 0;
  // Append the devices of the media engine.
  virtual void EnumMicrophones(impl::VoipEngineRtp::DeviceList& devices) = 0;
  virtual void EnumSpeakers(impl::VoipEngineRtp::DeviceList& devices) = 0;
  virtual void GetDefaultSpeaker(int32_t& handle, int32_t& volume) = 0;
  virtual void GetDefaultMicrophone(int32_t& handle, int32_t& gain) = 0;
  virtual std::string GetName() = 0;
  virtual void MuteLoudspeaker(bool mute) = 0;
  virtual void MuteMicrophone(bool mute) = 0;
  virtual void SetMicGain(int32_t gain) = 0;
  virtual void SetSpeakerVolume(int32_t volume) = 0;
  // Chooses the microphone and the speaker; -1 keeps a device. An engine
  // that cannot choose devices throws.
  virtual void SetActiveDevices(int32_t mic, int32_t speaker);
  virtual void ToggleSpeakerphone() = 0;
  // Places the call; its progress and end arrive through the callbacks. An
  // engine that cannot place calls throws.
  virtual void Call(const call_params& params);
  // The file played into the call; an engine without playback throws.
  virtual void SetPlaybackPath(const std::string& path, bool loop, bool mixWithMic, int16_t fileFormat,
                               float volumeScaling);
  // Both 0 when the media side cannot tell.
  virtual void GetAudioLevels(int32_t& speakerLevel, int32_t& micLevel) = 0;
  virtual void StartPlayingFile(const std::string& path, int unused1, int speaker, int unused2,
                                int unused3) = 0;
  virtual void StopPlayingFile() = 0;
  // Blocks until the SIP stack's event thread has finished.
  virtual void WaitForHangup() = 0;
  // Never throws; may be called more than once.
  virtual void Shutdown() = 0;

  // Installed before the first call; not guarded.
  void SetCallIdCallback(CallIdCallback callback) { call_id_callback_ = std::move(callback); }
  void SetMicMuteCallback(MicMuteCallback callback) { mic_mute_callback_ = std::move(callback); }
  void SetCallInfoCallback(CallInfoCallback callback) { call_info_callback_ = std::move(callback); }

  // Kept as a weak reference: the engine never keeps its observer alive.
  void SetCallQualityObserver(const std::shared_ptr<CallQualityObserver>& observer);
  // Empty when none was set or it is gone.
  std::shared_ptr<CallQualityObserver> GetCallQualityObserver() const;

 protected:
  HangupCallback hangup_callback_;
  CallIdCallback call_id_callback_;
  MicMuteCallback mic_mute_callback_;
  CallInfoCallback call_info_callback_;

 private:
  std::weak_ptr<CallQualityObserver> quality_observer_;
  mutable std::mutex observer_mutex_;
};

// The names of the values; any other value as its decimal number.
std::ostream& operator<<(std::ostream& out, SsVoip::CallStates state);
std::ostream& operator<<(std::ostream& out, SsVoip::CallQualityObserver::Transport transport);

}  // namespace norv
