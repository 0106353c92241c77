/*
 * Plays a media session for tests. Calls from the code under test first go to the shared log under
 * this session's name, and some then change a small State behind mutex_, which the test reads back
 * with GetState. Codecs, devices, audio levels and the relay address come from the log, so a test
 * scripts them there. The media path is tracked by flags: a start call opens UDP unless
 * ConnectTroughMux came before it, and a MUX path waits until the test calls CompleteMux, which
 * runs the kept callback and decides what ParseIpPort answers.
 */
#pragma once
// A media session that records every call in the shared MediaCallLog and
// answers as a real session does: receive-only with microphone -9, the UDP
// path exists only after the first StartReceive or StartSend, codec look-ups
// throw for unknown codecs, ConnectTroughMux completes only when the test
// says so (CompleteMux, from any thread), ParseIpPort answers once the MUX
// path opened. It counts itself as a live media session with the manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/MediaCallLog.h"
#include "transport/TransportServerConfig.h"
#include "voip/Timestamp.h"
#include "voip/VoipEngineMgr.h"
#include "voip/VoipEngineRtp.h"

namespace testsupport {

// The log is written without holding mutex_, which guards just the State and the path flags. The
// mutex is not recursive, so a method that holds it must not call GetState, MuxPending or another
// method that locks.
class RecordingRtpSession : public norv::impl::VoipEngineRtp::RtpSession {
 public:
  using Codec = norv::impl::VoipEngineRtp::Codec;

  // The name is built from log_, not from the parameter log, which has already been moved from by
  // then. The number is drawn from the shared log, so sessions on one log count on together.
  RecordingRtpSession(std::shared_ptr<MediaCallLog> log, std::string localIp, uint16_t rtpPort,
                      uint16_t rtcpPort)
      : log_(std::move(log)),
        who_("s" + std::to_string(log_->NextSessionNumber())),
        localIp_(std::move(localIp)),
        rtpPort_(rtpPort),
        rtcpPort_(rtcpPort) {
    norv::impl::VoipEngineMgr& manager = norv::impl::VoipEngineMgr::Instance();
    manager.IncObject(manager.num_rtp_sessions_);
  }
  // The manager's count drops here and not in Close, so a closed session still counts as live
  // while someone holds it.
  ~RecordingRtpSession() override {
    norv::impl::VoipEngineMgr& manager = norv::impl::VoipEngineMgr::Instance();
    manager.DecObject(manager.num_rtp_sessions_);
  }

  // "s1", "s2", ...: the prefix of this session's entries in the log.
  const std::string& Name() const { return who_; }

  // Completes the pending ConnectTroughMux; false when none is pending.
  bool CompleteMux(bool success) {
    // The callback is taken out under the lock but called after it is released, so it may call
    // back into this session, for example ParseIpPort, without deadlock.
    std::function<void(bool)> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done = std::move(muxDone_);
      // A moved-from std::function has an unspecified value; clearing it makes MuxPending false
      // and lets a second CompleteMux return false.
      muxDone_ = nullptr;
      if (!done) return false;
      // Set before the callback runs, so a callback told of success already gets the relay from
      // ParseIpPort. With success false the path stays shut and ParseIpPort keeps returning false.
      muxOpen_ = success;
    }
    done(success);
    return true;
  }
  bool MuxPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(muxDone_);
  }

  // Notifications a real session sends its engine's quality observer.
  void RaiseDelays(int32_t jitter, int32_t loss) {
    // Runs on the calling thread; without an observer in the log nothing happens.
    if (auto observer = log_->Observer()) observer->OnChangeDelays(jitter, loss);
  }
  void RaiseDeadStream(uint32_t seconds) {
    if (auto observer = log_->Observer()) observer->OnDeadStream(seconds);
  }
  void RaiseMicInputLevel(bool status) {
    if (auto observer = log_->Observer()) observer->OnMicInputLevel(status);
  }

  // State as the calls left it.
  struct State {
    // In the numeric fields -1 means that no call has set a value yet; for mic, -9 marks a
    // receive-only session.
    int mic = -1;
    int speaker = -1;
    bool sending = false;
    bool receiving = false;
    bool playing = false;
    bool muted = false;
    bool closed = false;
    int gain = -1;
    int volume = -1;
    int sendCodec = -1;
    std::string playingFile;
  };
  // Returns a copy taken under the lock, so the caller sees one consistent moment and later calls
  // do not change it.
  State GetState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  void GetLocalReceiver(std::string& ip, uint16_t& rtpPort, uint16_t& rtcpPort) override {
    Enter("GetLocalReceiver");
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a UDP path the three outputs keep what the caller had in them; that also holds when
    // the session was started on a MUX path.
    if (!udp_) return;
    ip = localIp_.empty() ? "0.0.0.0" : localIp_;
    rtpPort = rtpPort_;
    rtcpPort = rtcpPort_;
  }
  int SetInputDevice(int micHandle) override { return Store("SetInputDevice", &State::mic, micHandle); }
  int SetOutputDevice(int speakerHandle) override {
    return Store("SetOutputDevice", &State::speaker, speakerHandle);
  }
  int SetAecBasedOnDevice() override { return Enter("SetAecBasedOnDevice"), 0; }
  int ToggleSpeakerphone() override { return Enter("ToggleSpeakerphone"), 0; }
  void StopPlayback() override {
    Enter("StopPlayback");
    std::lock_guard<std::mutex> lock(mutex_);
    state_.playing = false;
  }
  void StartPlaybackAndMisc() override {
    Enter("StartPlaybackAndMisc");
    std::lock_guard<std::mutex> lock(mutex_);
    state_.playing = true;
  }
  void EnumCodecs(std::vector<Codec>& out) override {
    Enter("EnumCodecs");
    out = log_->Codecs();
  }
  void StartSend() override {
    Enter("StartSend");
    std::lock_guard<std::mutex> lock(mutex_);
    OpenUdpIsLocked();
    // A receive-only session never sends.
    state_.sending = state_.mic != -9;
  }
  void StopSend() override {
    Enter("StopSend");
    std::lock_guard<std::mutex> lock(mutex_);
    state_.sending = false;
  }
  void StartReceive() override {
    Enter("StartReceive");
    std::lock_guard<std::mutex> lock(mutex_);
    OpenUdpIsLocked();
    state_.receiving = true;
  }
  void FinishCallReport(bool skipReport) override { Enter("FinishCallReport", JoinArguments(skipReport)); }
  int SetCodec(int codecHandle) override { return Store("SetCodec", &State::sendCodec, codecHandle); }
  int GetSendCodecName(std::string& out) override {
    Enter("GetSendCodecName");
    const int handle = GetState().sendCodec;
    for (const Codec& codec : log_->Codecs()) {
      // Gives the name and rate, such as "PCMU 8000" for a codec named PCMU at 8000 Hz. When no
      // codec has the stored handle, out is left as it was and the result is still 0.
      if (codec.handle == handle) out = codec.name + " " + std::to_string(codec.hz);
    }
    return 0;
  }
  void SetAec(bool enable) override { Enter("SetAec", JoinArguments(enable)); }
  int SetNs(bool enable) override { return Enter("SetNs", JoinArguments(enable)), 0; }
  int SetAgc(bool enable, int gainDb) override { return Enter("SetAgc", JoinArguments(enable, gainDb)), 0; }
  void StartDebugRecording(const std::string& fileName) override { Enter("StartDebugRecording", fileName); }
  void StopDebugRecording() override { Enter("StopDebugRecording"); }
  void SetRecordingPath(const std::string& folder) override { Enter("SetRecordingPath", folder); }
  int SetPlaybackPath(const std::string& file, bool loop, bool mixWithMic, int fileFormat,
                      float volumeScaling) override {
    return Enter("SetPlaybackPath", JoinArguments(file, loop, mixWithMic, fileFormat, volumeScaling)), 0;
  }
  void SetSendDestination(std::string ip, uint16_t rtpPort, uint16_t rtcpPort) override {
    Enter("SetSendDestination", JoinArguments(ip, rtpPort, rtcpPort));
    bool usable = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A MUX path counts as soon as it was asked for, even while its completion is pending or
      // after it failed. Before any start or ConnectTroughMux the call throws.
      usable = udp_ || mux_;
    }
    if (!usable) NORV_THROW(norv::impl::VoipEngineRtp::RtpSession, "native_udp_ is not instatiated!");
  }
  int GetCodecHandleFromId(int payloadType) override {
    Enter("GetCodecHandleFromId", JoinArguments(payloadType));
    // A later codec with the same payload type wins, as in the real list.
    int handle = -1;
    for (const Codec& codec : log_->Codecs()) {
      if (codec.id == payloadType) handle = codec.handle;
    }
    // The start value -1 stands for not found, so a listed codec needs a handle of 0 or more to be
    // returned.
    if (handle < 0) NORV_THROW(norv::impl::VoipEngineRtp::RtpSession, "GetCodecHandleFromId");
    return handle;
  }
  int GetCodecIdFromHandle(int codecHandle) override {
    Enter("GetCodecIdFromHandle", JoinArguments(codecHandle));
    // Here the first codec with the handle wins, unlike the look-up by payload type above.
    for (const Codec& codec : log_->Codecs()) {
      if (codec.handle == codecHandle) return codec.id;
    }
    NORV_THROW(norv::impl::VoipEngineRtp::RtpSession, "GetCodecIdFromHandle");
  }
  int GetCodecIdFromName(const std::string& codecText) override {
    Enter("GetCodecIdFromName", codecText);
    for (const Codec& codec : log_->Codecs()) {
      // The text must equal the codec's ToString(true, true) exactly; a bare or differently
      // written name throws.
      if (codec.ToString(true, true) == codecText) return codec.id;
    }
    NORV_THROW(norv::impl::VoipEngineRtp::RtpSession, "GetCodecIdFromName");
  }
  void DialDtmf(const std::string& digits) override { Enter("DialDtmf", digits); }
  void SetDtmfPayloadType(int payloadType) override {
    Enter("SetDtmfPayloadType", std::to_string(payloadType));
  }
  void MuteMic(bool mute) override { Store("MuteMic", &State::muted, mute); }
  int SetMicGain(int percent) override { return Store("SetMicGain", &State::gain, percent); }
  int SetSpeakerVolume(unsigned percent) override {
    // The cast matches the int field: Store deduces one type T from both the field and the value,
    // and an unsigned value would not compile.
    return Store("SetSpeakerVolume", &State::volume, static_cast<int>(percent));
  }
  int StartPlayingFileLocally(const std::string& file) override {
    Enter("StartPlayingFileLocally", file);
    std::lock_guard<std::mutex> lock(mutex_);
    state_.playingFile = file;
    return 0;
  }
  int StopPlayingFileLocally() override {
    Enter("StopPlayingFileLocally");
    std::lock_guard<std::mutex> lock(mutex_);
    state_.playingFile.clear();
    return 0;
  }
  int GetAudioLevels(int& speakerLevel, int& micLevel) override {
    Enter("GetAudioLevels");
    const auto levels = log_->Levels();
    // The scripted pair holds the speaker level first and the microphone level second.
    speakerLevel = levels.first;
    micLevel = levels.second;
    return 0;
  }
  bool IsReceiveOnly() override {
    Enter("IsReceiveOnly");
    return GetState().mic == -9;
  }
  void SetCallStartTime(const norv::Timestamp& start) override {
    Enter("SetCallStartTime", JoinArguments(start.Nanoseconds()));
  }
  void GetDefaultMicrophone(int& handle, int& gainPercent) override {
    // The outputs are set before the call is logged, so they hold -1 and 50 even if Enter throws.
    // With devices listed, the handle becomes that of the first one and the gain stays 50.
    handle = -1;
    gainPercent = 50;
    Enter("GetDefaultMicrophone");
    const auto devices = log_->Devices(true);
    if (!devices.empty()) handle = devices.front().handle;
  }
  void GetDefaultSpeaker(int& handle, int& volumePercent) override {
    handle = -1;
    volumePercent = 50;
    Enter("GetDefaultSpeaker");
    const auto devices = log_->Devices(false);
    if (!devices.empty()) handle = devices.front().handle;
  }
  int ReportQuality() override { return Enter("ReportQuality"), 0; }
  void Close() override {
    Enter("Close");
    std::lock_guard<std::mutex> lock(mutex_);
    state_.closed = true;
    // Device, codec, mute and level values survive for the test to inspect. A pending MUX callback
    // is kept too, so CompleteMux can still run it after Close.
    state_.sending = state_.receiving = state_.playing = false;
  }
  void OnCallIsActive(const std::string& callId) override { Enter("OnCallIsActive", callId); }
  void ConnectTroughMux(const norv::transport::TransportServerConfig& server, const std::string& finalHost,
                        uint16_t rtpPort, uint16_t rtcpPort, const std::string& callId,
                        std::function<void(bool)> done) override {
    Enter("ConnectTroughMux", JoinArguments(server.serverHost + ":" + std::to_string(server.serverPort),
                                            finalHost, rtpPort, rtcpPort, callId));
    std::lock_guard<std::mutex> lock(mutex_);
    // A new MUX path replaces the old one, which never completes.
    mux_ = true;
    // Asking again shuts a path that was already open, so ParseIpPort returns false until the new
    // request completes with success.
    muxOpen_ = false;
    muxDone_ = std::move(done);
  }
  bool ParseIpPort(std::string& ip, int& rtpPort, int& rtcpPort) override {
    Enter("ParseIpPort");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Returns before the outputs are touched; the relay is then read from the log outside the
      // lock, as scripted at the time of this call.
      if (!muxOpen_) return false;
    }
    const MediaCallLog::Relay relay = log_->GetRelay();
    ip = relay.ip;
    rtpPort = relay.rtpPort;
    rtcpPort = relay.rtcpPort;
    return true;
  }
  int ResetAudioAfterFailure() override { return Enter("ResetAudioAfterFailure"), 0; }

 private:
  void Enter(const std::string& operation, const std::string& arguments = "") {
    log_->Enter(who_, operation, arguments);
  }
  // Records the call with its one argument, then keeps the value.
  template <typename T>
  int Store(const std::string& operation, T State::*field, T value) {
    // Logged before the value is kept: should Enter throw, the State still shows the former value.
    Enter(operation, JoinArguments(value));
    std::lock_guard<std::mutex> lock(mutex_);
    state_.*field = value;
    return 0;
  }
  // The first start fixes the path: UDP unless a MUX path was asked for.
  void OpenUdpIsLocked() {
    // Expects the caller to hold mutex_. A UDP path opened earlier stays open when a MUX path is
    // asked for later, since nothing resets udp_.
    if (!mux_) udp_ = true;
  }

  // Must stay declared before who_: members are initialised in declaration order, and who_ takes
  // its number from log_.
  const std::shared_ptr<MediaCallLog> log_;
  const std::string who_;
  const std::string localIp_;
  const uint16_t rtpPort_;
  const uint16_t rtcpPort_;
  mutable std::mutex mutex_;
  State state_;
  bool udp_ = false;
  bool mux_ = false;
  bool muxOpen_ = false;
  std::function<void(bool)> muxDone_;
};

}  // namespace testsupport
