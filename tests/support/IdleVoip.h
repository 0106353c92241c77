#pragma once
// An engine that does nothing: for tests that need an SsVoip only as a
// holder of callbacks and observer, or as something the manager counts.

#include <string>

#include "voip/SsVoip.h"

namespace testsupport {

class IdleVoip : public norv::SsVoip {
 public:
  void Init() override {}
  void SetHangupCallback(HangupCallback callback) override { hangup_callback_ = std::move(callback); }
  void Hangup(int, const std::string&) override {}
  bool IsCallActive() override { return false; }
  CallStates GetCallState() override { return NOT_CONNECTED; }
  void EnumMicrophones(norv::impl::VoipEngineRtp::DeviceList&) override {}
  void EnumSpeakers(norv::impl::VoipEngineRtp::DeviceList&) override {}
  void GetDefaultSpeaker(int32_t&, int32_t&) override {}
  void GetDefaultMicrophone(int32_t&, int32_t&) override {}
  std::string GetName() override { return "idle"; }
  void MuteLoudspeaker(bool) override {}
  void MuteMicrophone(bool) override {}
  void SetMicGain(int32_t) override {}
  void SetSpeakerVolume(int32_t) override {}
  void ToggleSpeakerphone() override {}
  void GetAudioLevels(int32_t& speaker, int32_t& mic) override { speaker = mic = 0; }
  void StartPlayingFile(const std::string&, int, int, int, int) override {}
  void StopPlayingFile() override {}
  void WaitForHangup() override {}
  void Shutdown() override {}
};

}  // namespace testsupport
