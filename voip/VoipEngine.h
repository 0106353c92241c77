#pragma once
// The one implementation of SsVoip: owns the SIP half (its event thread and
// the media engine), the current call's SIP session, a temporary media session
// for device work outside a call, and the call's information. Made by the
// engine manager on its task thread, always held by shared reference, and
// counted there as a live engine. The facade's operations run on the caller's
// thread; the call itself runs on the SIP event thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "voip/DevEventHandler.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineRtp.h"
#include "voip/VoipEngineSettings.h"
#include "voip/VoipEngineSip.h"
#include "voip/Waiter.h"

namespace norv::impl {

class SipSession;

class VoipEngine : public SsVoip, public std::enable_shared_from_this<VoipEngine> {
 public:
  using Config = VoipEngineConfig;
  using Rtp = VoipEngineRtp;
  using Sip = VoipEngineSip;
  // Tag of "Failed to use Transport Lib".
  struct UnableToEnableTransportLib {};

  VoipEngine();
  ~VoipEngine() override;
  VoipEngine(const VoipEngine&) = delete;
  VoipEngine& operator=(const VoipEngine&) = delete;

  void Init() override;
  void SetHangupCallback(HangupCallback callback) override;
  void Hangup(int code, const std::string& reason) override;
  void HangupForExit(int code, const std::string& reason) override;
  bool IsCallActive() override;
  CallStates GetCallState() override;
  void EnumMicrophones(VoipEngineRtp::DeviceList& devices) override;
  void EnumSpeakers(VoipEngineRtp::DeviceList& devices) override;
  void GetDefaultSpeaker(int32_t& handle, int32_t& volume) override;
  void GetDefaultMicrophone(int32_t& handle, int32_t& gain) override;
  std::string GetName() override { return "NorvSoWe"; }
  void MuteLoudspeaker(bool mute) override;
  void MuteMicrophone(bool mute) override;
  void SetMicGain(int32_t gain) override;
  void SetSpeakerVolume(int32_t volume) override;
  // A media session's refusal reaches the caller. Changing in or out of the
  // no-microphone mode (-9) during a call sends a re-INVITE.
  void SetActiveDevices(int32_t mic, int32_t speaker) override;
  void ToggleSpeakerphone() override;
  // A media session's refusal is only logged.
  void SetPlaybackPath(const std::string& path, bool loop, bool mixWithMic, int16_t fileFormat,
                       float volumeScaling) override;
  void GetAudioLevels(int32_t& speakerLevel, int32_t& micLevel) override;
  void StartPlayingFile(const std::string& path, int unused1, int speaker, int unused2, int unused3) override;
  void StopPlayingFile() override;
  void WaitForHangup() override;
  void Shutdown() override;
  // Places the call, through the transport library when the settings force
  // it; what DoCall throws reaches the caller.
  void Call(const call_params& params) override;

  // Makes the SIP session of a call and starts the call; throws
  // ExceptionBase<SsVoip> "Already in a  call" while one is active,
  // ExceptionBase<UnableToEnableTransportLib> when the transport library was
  // asked for and not obtained, a standard exception for any later failure
  // (the new session is then shut down and no call is kept).
  void DoCall(const call_params& params, bool via_transport_lib);
  // The session's end of a call: only posts _OnHangup to the manager's task
  // thread, where nothing runs once the engine is gone.
  static void OnHangup(const std::weak_ptr<VoipEngine>& engine, const call_params& params,
                       bool sip_over_transport_lib, int code, const std::string& reason, CallStates state);
  // Re-dials once through the transport library a call that did not use it
  // and ended with 408 or 503 before it connected; otherwise, or when the
  // re-dial fails, reports the end to the hang-up callback, once.
  void _OnHangup(const call_params& params, bool sip_over_transport_lib, int code, const std::string& reason,
                 CallStates state);

  // The URI a call dials before its rewrite, by the settings' SipUseTcp and
  // SipTls; throws ExceptionBase<SsVoip> when TLS is demanded and the
  // meeting has no TLS URI.
  static std::string ChooseCallUri(const call_params& params, const VoipEngineSettings& settings);
  // Every transport parameter of TLS (any case; the URI's parameters only)
  // removed, with a leading "sip:" then made "sips:"; when useTcp, a
  // transport the URI names becomes ";transport=tcp", else that is added
  // after the parameters.
  static std::string RewriteCallUri(std::string uri, bool useTcp);
  // "name: value" as logs may show it: secrets' values masked.
  static std::string HeaderForLog(const std::string& name, const std::string& value);

  std::shared_ptr<Waiter> GetCallWaiter() const { return call_waiter_; }
  // Waits while a re-dial runs; may be empty.
  std::shared_ptr<SipSession> GetCallSession();
  // The call's media session, else the temporary one (made on first use).
  std::shared_ptr<VoipEngineRtp::RtpSession> GetSomeRtpDevice();
  // A new empty record when asked for one or when there is none yet.
  std::shared_ptr<CallInfo> GetCallInfo(bool fresh = false);
  // Until no call session is left, re-dials included.
  void WaitForCallEnded();
  // Hangup and HangupForExit.
  void EndCall(int code, const std::string& reason, bool forExit);

  // Only with a call's media session; its refusal reaches the caller.
  void SetMic(int32_t handle);
  void SetSpeaker(int32_t handle);
  // Replaces the device-change listener; an empty callback drops it. A
  // listener that cannot be made leaves the engine without one.
  void SetDeviceChangeNotifications(DevEventHandler::Callback callback);
  // The listener's thread: only logs and posts _OnDeviceChanged to the
  // manager's task thread.
  void OnDeviceChanged(DevEventHandler::DeviceChangeType type, const std::string& id);
  // The manager's task thread: switches the call to the device of that id
  // and tells the call's observer (status 2), also when the id is unknown.
  // Without a call or while shutting down nothing happens.
  void _OnDeviceChanged(DevEventHandler::DeviceChangeType type, const std::string& id);
  // The manager's task thread, after the media engine lost a device: the
  // first listed device that can be set is elected (observer, status 1);
  // when none can be, the call is hung up with 1000.
  void OnMicUnplugged();
  void OnSpeakerUnplugged();
  // The handle of the first device with that unique id (its name copied
  // when asked), else -1.
  static int32_t FindDevice(const VoipEngineRtp::DeviceList& devices, const std::string& uuid,
                            std::string* name);

  // Every IPv4 interface with its addresses and flags, at DEBUG.
  static void LogAllNetworkInterfaces();

 protected:
  // The call placement makes its session the current call here.
  void SetCallSession(std::shared_ptr<SipSession> session);
  // The listener for SetDeviceChangeNotifications; throws when it cannot
  // listen.
  virtual std::shared_ptr<DevEventHandler> MakeDevEventHandler();

 private:
  void SetDevice(bool microphone, int32_t handle);
  // Steps of DoCall under mutex_ once the session exists.
  void StartCall(const std::shared_ptr<SipSession>& call, const call_params& params, const std::string& uri,
                 bool sip_over_transport_lib, const std::shared_ptr<CallInfo>& info);
  void ElectDevice(bool microphone);
  std::mutex mutex_;
  std::shared_ptr<VoipEngineSip> sip_;
  std::shared_ptr<SipSession> call_;
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp_test_;
  std::shared_ptr<DevEventHandler> dev_handler_;
  // -1: nothing set.
  std::atomic<int32_t> mic_{-1};
  std::atomic<int32_t> gain_{-1};
  std::atomic<int32_t> speaker_{-1};
  std::atomic<int32_t> volume_{-1};
  std::shared_ptr<Waiter> call_waiter_;
  std::shared_ptr<CallInfo> call_info_;
  std::mutex call_info_mutex_;
  Waiter redial_waiter_{false};
  std::atomic<bool> shutting_down_{false};
  // Under mutex_: the user ended the call; no re-dial starts after it.
  bool hung_up_ = false;
};

// True when the text is longer than five characters: the test a SIP URI of
// the web UI's reply must pass.
bool IsLongerThanFive(const std::string& text);

}  // namespace norv::impl
