/*
 * Stands in for the voice engine so that a test can script what the controller's calls return and
 * check which were made. The constructor sets the defaults, a test overrides them with its own
 * ON_CALL or EXPECT_CALL, and the Invoke methods drive the opposite direction, from engine to
 * controller.
 */
#pragma once
// A gmock engine for the audio controller's tests. NiceMock<MockVoip> answers
// as an idle engine: name "NorvSoWe", no call, no devices, and the defaults
// an engine without a media session reports (handle -1, level 50).

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "voip/SsVoip.h"

namespace testsupport {

class MockVoip : public norv::SsVoip {
 public:
  MockVoip() {
    using ::testing::_;
    using ::testing::DoAll;
    using ::testing::Return;
    using ::testing::SetArgReferee;
    // Set in the constructor, these defaults hold from the start; an EXPECT_CALL that names no
    // action of its own still falls back to them.
    ON_CALL(*this, GetName()).WillByDefault(Return("NorvSoWe"));
    ON_CALL(*this, GetCallState()).WillByDefault(Return(NOT_CONNECTED));
    // The results leave through reference parameters, so a plain Return could not deliver them:
    // argument 0 gets the handle -1, argument 1 the volume 50.
    ON_CALL(*this, GetDefaultSpeaker(_, _)).WillByDefault(DoAll(SetArgReferee<0>(-1), SetArgReferee<1>(50)));
    ON_CALL(*this, GetDefaultMicrophone(_, _)).WillByDefault(DoAll(SetArgReferee<0>(-1), SetArgReferee<1>(50)));
  }

  MOCK_METHOD(void, Init, (), (override));
  // Mocked, so the callback reaches only the expectation's action; a test that wants to fire it
  // has to save the argument there.
  MOCK_METHOD(void, SetHangupCallback, (HangupCallback callback), (override));
  MOCK_METHOD(void, Hangup, (int code, const std::string& reason), (override));
  MOCK_METHOD(bool, IsCallActive, (), (override));
  MOCK_METHOD(CallStates, GetCallState, (), (override));
  // No default action fills the list here or in EnumSpeakers, so the caller's list stays as it was
  // passed in.
  MOCK_METHOD(void, EnumMicrophones, (norv::impl::VoipEngineRtp::DeviceList & devices), (override));
  MOCK_METHOD(void, EnumSpeakers, (norv::impl::VoipEngineRtp::DeviceList & devices), (override));
  MOCK_METHOD(void, GetDefaultSpeaker, (int32_t & handle, int32_t& volume), (override));
  MOCK_METHOD(void, GetDefaultMicrophone, (int32_t & handle, int32_t& gain), (override));
  MOCK_METHOD(std::string, GetName, (), (override));
  MOCK_METHOD(void, MuteLoudspeaker, (bool mute), (override));
  MOCK_METHOD(void, MuteMicrophone, (bool mute), (override));
  MOCK_METHOD(void, SetMicGain, (int32_t gain), (override));
  MOCK_METHOD(void, SetSpeakerVolume, (int32_t volume), (override));
  MOCK_METHOD(void, SetActiveDevices, (int32_t mic, int32_t speaker), (override));
  MOCK_METHOD(void, ToggleSpeakerphone, (), (override));
  MOCK_METHOD(void, Call, (const call_params& params), (override));
  MOCK_METHOD(void, SetPlaybackPath,
              (const std::string& path, bool loop, bool mixWithMic, int16_t fileFormat, float volumeScaling),
              (override));
  MOCK_METHOD(void, GetAudioLevels, (int32_t & speakerLevel, int32_t& micLevel), (override));
  MOCK_METHOD(void, StartPlayingFile, (const std::string& path, int unused1, int speaker, int unused2, int unused3),
              (override));
  MOCK_METHOD(void, StopPlayingFile, (), (override));
  MOCK_METHOD(void, WaitForHangup, (), (override));
  MOCK_METHOD(void, Shutdown, (), (override));

  // What the engine's threads do with the callbacks the controller installed.
  void InvokeMicMute(bool muted) { mic_mute_callback_(muted); }
  // Runs the stored callback directly, on the thread of the test that calls it.
  void InvokeCallId(const std::string& callId) { call_id_callback_(callId); }
  void InvokeCallInfo(const std::shared_ptr<norv::CallInfo>& info) { call_info_callback_(info); }
};

}  // namespace testsupport
