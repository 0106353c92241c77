#pragma once
// The web UI's partner for voice over IP. ProcessCommand runs on the thread
// that delivers the web UI's messages; it only reads the message and posts
// the command's handler on the controller's task sequencer, whose tasks run
// one at a time, in posting order, on the process-wide thread pool. Handlers
// drive the engine of the current call (made through the engine manager) and
// answer through the UI sender, which any thread may call. Every value put
// into an answer is escaped for the web UI; the access key never reaches a
// log line.
//
// Always held by shared reference (std::make_shared): every posted task holds
// one, so the last task may be the one that destroys the controller; tasks
// still queued then are dropped.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utilities/TaskSequencer.h"
#include "voip/IAudioController.h"
#include "voip/SsVoip.h"

namespace norv {
class CallInfo;
}
namespace norv_timer {
class generic_timer;
}

// The engine keeps the controller as its observer by weak reference only, and
// the callbacks and the level timer reach it the same way: nothing the
// controller owns keeps it alive.
class AudioController : public IAudioController,
                        public std::enable_shared_from_this<AudioController>,
                        public norv::SsVoip::CallQualityObserver {
 public:
  // What a message's param gives; every field is the element's text as
  // received, empty when the element is missing.
  struct audio_params {
    std::string error;
    std::string uri;
    std::string tls_uri;
    std::string auth_token;
    std::string name;
    std::string handle;
    std::string voipProxyUri;
    std::string voipProxyTlsUri;
    std::string mic_handle;
    std::string mic_gain;
    std::string speaker_handle;
    std::string speaker_volume;
    std::string echo_host;
    std::string echo_ports;

    // Searches the text as text: an element nested anywhere counts, the
    // first one wins.
    static audio_params Read(const std::string& param);
  };

  AudioController();
  ~AudioController() override;
  AudioController(const AudioController&) = delete;
  AudioController& operator=(const AudioController&) = delete;

  // A decimal integer with an optional sign and nothing else, within 32
  // bits; throws ExceptionBase<AudioController> otherwise.
  static int32_t ToInt(const std::string& text);
  // Where the speaker test's sound lies: next to the program.
  static std::string TestSoundPath();

  bool ProcessCommand(const ActionRequest* request, int connectionId) override;
  // Stops the audio levels that went to that connection: its page is gone,
  // and a page that comes back asks for them anew.
  void OnUiConnectionClosed(int connectionId) override;
  void OnClose(bool resetTransport) override;
  void Stop() override;
  void ResetTransport() override;
  bool IsSpeakerphoneOn() override { return speakerphone_.load(); }
  std::string GetAccessKey() override;
  std::string GetCallId() override;
  bool HandleRequest(const std::string& message) override;
  void SetUiSender(UiSender sender) override;
  void SetRemoteLog(RemoteLog log) override;

  // A copy of the engine handle; empty while there is none.
  std::shared_ptr<norv::SsVoip> GetVoip();

  // The engine's observer operations, called on its threads.
  void OnChangeSipTransport(Transport transport) override;
  void OnChangeRtpTransport(Transport transport) override;
  void OnChangeDelays(int32_t jitter, int32_t packetLoss) override;
  void OnDeadStream(uint32_t secondsWithoutMedia) override;
  void OnDeviceChanges(Device& device) override;
  void OnMicInputLevel(bool status) override;

  // The level timer's callback: posts the sampling of the levels.
  void OnNotificationTimer(int connectionId);

 private:
  template <typename Handler, typename... Args>
  void Post(Handler handler, Args... args);

  // quiet leaves out the trace line of the message.
  void SendMessageToFlash(const std::string& text, int connectionId, bool quiet = false);
  void SendCommandFailed(const std::string& details, int connectionId);

  void OnMuteMic(bool mute, const std::string& id, int connectionId);
  void OnMuteSpeaker(bool mute, const std::string& id, int connectionId);
  void OnSetMicDevice(const std::string& handle, const std::string& id, int connectionId);
  void OnSetSpeakerDevice(const std::string& handle, const std::string& id, int connectionId);
  // The two device choices and the two levels differ only in their texts.
  void SetDevice(bool microphone, const std::string& handle, const std::string& id, int connectionId);
  void SetLevel(bool microphone, const std::string& level, const std::string& id, int connectionId);
  void OnSetMicGain(const std::string& gain, const std::string& id, int connectionId);
  void OnSetSpeakerVolume(const std::string& volume, const std::string& id, int connectionId);
  void OnToggleSpeakerphone();
  void OnStartTestSpeakers(const audio_params& params, int connectionId);
  void OnStopTestSpeakers(int connectionId);
  void OnVoipWizardClosed();
  void SendVoipState();
  void OnQueryCapabilitiesSipVoip(int connectionId);
  void SendQueryCapabilitiesReply(const std::shared_ptr<norv::SsVoip>& voip, int connectionId,
                                  int32_t micHandle, int32_t speakerHandle);
  void OnStopVoipCall();
  void ResetNorvTransportImpl();
  void OnStartVoipCall(const audio_params& params, int connectionId);
  // True when the call was placed.
  bool StartVoip(const audio_params& params, int connectionId);
  void OnHangup(int code, const std::string& reason, int connectionId);
  void OnProxyInfo(const audio_params& params, int connectionId);
  static void OnProbedUdp(const std::weak_ptr<AudioController>& controller, bool reachable);

  void OnVoipAudioLevelNotifications(const std::string& param, const std::string& timer, int connectionId);
  void OnVoipNotificationTimer(int connectionId);
  // Drops the timer of the levels of that connection.
  void DropLevelTimer(int connectionId);
  void QualityChange(const std::string& action, const std::string& param);
  void OnDeviceChanges1(const Device& device);
  void OnMicMuteChanged(bool muted);
  void OnMicMuted(bool muted);
  void OnCallId(const std::string& callId);
  void SetCallId(const std::string& callId);
  void OnCallInfo(const std::shared_ptr<norv::CallInfo>& info);
  void SendCallInfo(const std::shared_ptr<norv::CallInfo>& info, int connectionId);
  void SendRemoteLog(IRemoteLogger::pl_log_severity severity, const std::string& text);
  // Runs body on the controller while it still exists.
  template <typename Body>
  static void IfAlive(const std::weak_ptr<AudioController>& controller, Body body) {
    if (std::shared_ptr<AudioController> self = controller.lock()) body(*self);
  }

  // The current engine, else a new one from the engine manager; empty when
  // none could be made.
  std::shared_ptr<norv::SsVoip> InitVoip();
  // Stores the handle; an empty one clears the access key too.
  std::shared_ptr<norv::SsVoip> SetVoip(std::shared_ptr<norv::SsVoip> voip);
  void SetAccessKey(const std::string& key);
  void StopVoip();
  // StopVoip as the client ends: a silent peer holds it back a few seconds
  // only.
  void StopVoipForExit();
  void EndVoip(bool forExit);
  void HangupVoip(bool forExit);
  // Every page's levels.
  void StopVolumeNotifications();
  // The levels of one page only.
  void StopVolumeNotifications(int connectionId);
  // The page's level timer, taken out of level_timers_; null when it has
  // none.
  std::shared_ptr<norv_timer::generic_timer> TakeLevelTimer(int connectionId);
  // Stops a timer already taken out of level_timers_.
  static void StopLevelTimer(const std::shared_ptr<norv_timer::generic_timer>& timer);

  std::mutex access_key_mutex_;
  std::string access_key_;
  std::mutex call_id_mutex_;
  std::string call_id_;
  // Taken before access_key_mutex_ when both are needed.
  std::mutex voip_mutex_;
  std::shared_ptr<norv::SsVoip> voip_;
  // The last UDP probe failed: calls send RTP over the multiplexed transport.
  // Guarded by voip_mutex_.
  bool enforce_no_udp_ = false;
  // A stop waits for the engine's end of the call: the engine tells it
  // meanwhile, and the stop sends it itself. Guarded by voip_mutex_.
  bool stopping_ = false;
  std::vector<std::pair<std::string, int>> ends_told_;
  std::mutex timer_mutex_;
  // One timer per connection that asked for the levels, each with its own
  // period: two pages of the meeting each show them. Under timer_mutex_.
  std::map<int, std::shared_ptr<norv_timer::generic_timer>> level_timers_;
  std::atomic<uint32_t> level_notification_count_{0};
  std::mutex sender_mutex_;
  UiSender ui_sender_;
  RemoteLog remote_log_;
  TaskSequencer sequencer_;
  std::atomic<bool> query_pending_{false};
  std::atomic<bool> speakerphone_{false};
};
