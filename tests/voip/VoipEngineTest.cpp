/*
 * Drives the voice engine facade against a fake media engine that writes down the calls it gets,
 * then checks the recorded lists, the log and the values handed back. Without a call, device work
 * goes to one temporary media session, created on first need; with a call, it goes to the session
 * that call brings. Recorded entries start with the session they reached, such as s1. The tests
 * outside the fixture use an engine without Init, the manager that builds engines, or a static
 * function.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/SipSessionDouble.h"
#include "voip/CallInfo.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineMgr.h"

namespace {

using norv::impl::IsLongerThanFive;
using norv::impl::VoipEngine;
using norv::impl::VoipEngineRtp;
using testsupport::kHangLimit;
using testsupport::MediaCallLog;
using testsupport::SessionDouble;
using Calls = std::vector<std::string>;

// Compared with the engine's log letter for letter, spelling included; counting it tells how many
// temporary sessions were made.
constexpr char kTemporary[] =
    "norv::impl::VoipEngine::GetSomeRtpDevice: Creating temporaty RTP device for voip configuration / "
    "probing";

// The engine as the call placement sees it: it can make a session the call.
class EngineWithCall : public VoipEngine {
 public:
  using VoipEngine::SetCallSession;
};

class VoipEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In place before the engine exists, so that Init meets the recording engine and its one
    // microphone and one speaker.
    testsupport::RecordingRtpEngine::Install(media_);
    media_->SetDevices({{0, "Mic", "in"}}, {{0, "Speaker", "out"}});
    engine_ = std::make_shared<EngineWithCall>();
    engine_->Init();
    // Drops whatever Init asked of the media side, so that an expected list begins with the test's
    // own first call.
    media_->Clear();
  }
  void TearDown() override {
    engine_->Shutdown();
    EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    engine_.reset();
    testsupport::RecordingRtpEngine::Uninstall();
  }

  // Declared first and so destroyed last: the log is still captured while the engine and the call
  // record go.
  testsupport::LogCapture log_;
  std::shared_ptr<MediaCallLog> media_ = std::make_shared<MediaCallLog>();
  std::shared_ptr<EngineWithCall> engine_;
};

TEST_F(VoipEngineTest, WithoutACallMutingMutesNothingAndTellsNobody) {
  int told = 0;
  engine_->SetMicMuteCallback([&told](bool) { ++told; });
  engine_->MuteMicrophone(true);
  engine_->ToggleSpeakerphone();
  engine_->StopPlayingFile();
  EXPECT_EQ(0, told);
  // An empty list also rules out a temporary session, whose CreateSession would have been
  // recorded.
  EXPECT_EQ(Calls{}, media_->Calls());
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::MuteMicrophone: Muting mic", norv::log::NOTICE));
  EXPECT_FALSE(engine_->IsCallActive());
  EXPECT_EQ(norv::SsVoip::NOT_CONNECTED, engine_->GetCallState());
}

TEST_F(VoipEngineTest, DeviceWorkOutsideACallUsesOneTemporarySession) {
  engine_->SetMicGain(30);
  engine_->SetSpeakerVolume(70);
  int32_t speaker = 5, mic = 5;
  engine_->GetAudioLevels(speaker, mic);
  // The 2 comes back as SetOutputDevice(2). The SetSpeakerVolume(70) recorded after it repeats the
  // volume set above, not one of the 50s passed here.
  engine_->StartPlayingFile("testaudio.wav", 0, 2, 50, 50);
  int32_t handle = 9, volume = 9;
  engine_->GetDefaultSpeaker(handle, volume);
  engine_->StopPlayingFile();
  EXPECT_EQ(
      (Calls{"engine.CreateSession(no owner, , 0, 65535)", "s1.SetMicGain(30)", "s1.SetSpeakerVolume(70)",
             "s1.GetAudioLevels()", "s1.StartPlayingFileLocally(testaudio.wav)", "s1.SetOutputDevice(2)",
             "s1.SetSpeakerVolume(70)", "s1.GetDefaultSpeaker()", "s1.StopPlayingFileLocally()"}),
      media_->Calls());
  // Six device operations ran, yet only the first had to create a session.
  EXPECT_EQ(1, log_.Count(kTemporary, norv::log::TRACE1));
  EXPECT_EQ(0, handle);
  EXPECT_EQ(50, volume);
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetMicGain: Setting gain to 30", norv::log::NOTICE));
  EXPECT_TRUE(
      log_.Contains("norv::impl::VoipEngine::SetSpeakerVolume: Setting volume to 70", norv::log::NOTICE));
}

TEST_F(VoipEngineTest, TwoThreadsAskingAtOnceGetTheSameTemporarySession) {
  std::shared_ptr<VoipEngineRtp::RtpSession> first, second;
  std::thread other([&] { first = engine_->GetSomeRtpDevice(); });
  second = engine_->GetSomeRtpDevice();
  // Orders the other thread's write of first before the comparison, which would otherwise race
  // with it.
  other.join();
  EXPECT_EQ(first, second);
  // Equal pointers alone would miss a second session that was made and then dropped.
  EXPECT_EQ(1, log_.Count(kTemporary));
}

TEST_F(VoipEngineTest, FailuresOfTheMediaSideAreCaughtWhereTheFacadeSaysSo) {
  media_->Fail("GetAudioLevels", MediaCallLog::Failure::Session);
  media_->Fail("GetDefaultMicrophone", MediaCallLog::Failure::Session);
  int32_t speaker = 5, mic = 5;
  engine_->GetAudioLevels(speaker, mic);
  EXPECT_EQ(0, speaker);
  EXPECT_EQ(0, mic);
  EXPECT_TRUE(
      log_.Contains("norv::impl::VoipEngine::GetAudioLevels: Caught exception from GetAudioLevels: "
                    "GetAudioLevels",
                    norv::log::TRACE1));
  int32_t handle = 7, gain = 7;
  engine_->GetDefaultMicrophone(handle, gain);
  // What the media side wrote before it failed stays.
  EXPECT_EQ(-1, handle);
  EXPECT_EQ(50, gain);
  EXPECT_TRUE(
      log_.Contains("norv::impl::VoipEngine::GetDefaultMicrophone: Caught exception from "
                    "GetDefaultMicrophone: GetDefaultMicrophone",
                    norv::log::WARN));
  media_->Fail("SetMicGain", MediaCallLog::Failure::Session);
  // The setter has no such catch: the media side's exception reaches the caller with its type
  // kept.
  EXPECT_THROW(engine_->SetMicGain(1), norv::ExceptionBase<VoipEngineRtp::RtpSession>);
}

TEST_F(VoipEngineTest, WithACallTheCallsMediaSessionIsUsed) {
  // The engine's temporary session, s1, is lent to the call, so the expected entries name s1 here
  // too.
  auto session = std::make_shared<SessionDouble>(
      engine_->GetSomeRtpDevice() /* stands for the call's own media session */);
  media_->Clear();
  engine_->SetCallSession(session);
  bool told = false;
  engine_->SetMicMuteCallback([&told](bool mute) { told = mute; });
  engine_->MuteMicrophone(true);
  engine_->ToggleSpeakerphone();
  EXPECT_TRUE(told);
  EXPECT_EQ((Calls{"s1.MuteMic(1)", "s1.ToggleSpeakerphone()"}), media_->Calls());
  // Switched on after the hand-over, so the answer cannot come from a state read in
  // SetCallSession.
  session->active = true;
  EXPECT_TRUE(engine_->IsCallActive());
  EXPECT_EQ(norv::SsVoip::CONNECTED, engine_->GetCallState());
}

TEST_F(VoipEngineTest, ShutdownTwiceIsHarmlessAndAFailingSessionDoesNotStopTheStack) {
  auto session = std::make_shared<SessionDouble>(nullptr);
  session->throwOnShutdown = true;
  engine_->SetCallSession(session);
  engine_->Shutdown();
  EXPECT_EQ(1, session->shutdowns);
  EXPECT_TRUE(
      log_.Contains("norv::impl::VoipEngine::Shutdown: Caught exception from call->Shutdown()/reset(): "
                    "session shutdown failed",
                    norv::log::ERROR));
  // The SIP stack went down all the same: its event thread has ended.
  EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
  EXPECT_NO_THROW(engine_->Shutdown());
  // A count of 2 shows that the engine kept the session whose shutdown failed and asked it again.
  EXPECT_EQ(2, session->shutdowns);
  // TearDown shuts the same engine down once more; this lets that pass end without an exception.
  session->throwOnShutdown = false;
}

TEST_F(VoipEngineTest, DevicesComeFromTheMediaEngine) {
  VoipEngineRtp::DeviceList microphones, speakers;
  engine_->EnumMicrophones(microphones);
  engine_->EnumSpeakers(speakers);
  ASSERT_EQ(1u, microphones.size());
  EXPECT_EQ("Mic", microphones[0].name);
  ASSERT_EQ(1u, speakers.size());
  EXPECT_EQ("out", speakers[0].uuid);
}

TEST_F(VoipEngineTest, CallInformationIsReplacedOnlyWhenAskedFor) {
  auto first = engine_->GetCallInfo();
  EXPECT_EQ(first, engine_->GetCallInfo());
  first->Set("CallId", "old");
  auto fresh = engine_->GetCallInfo(true);
  // The old object is still held, so a new one cannot sit at its address: the pointers differ
  // exactly when the object was replaced.
  EXPECT_NE(first, fresh);
  norv::CallInfo::Values values;
  fresh->CopyTo(values);
  EXPECT_TRUE(values.empty());
}

TEST_F(VoipEngineTest, SmallFacts) {
  EXPECT_EQ("NorvSoWe", engine_->GetName());
  engine_->MuteLoudspeaker(true);
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::MuteLoudspeaker: Not implemented!", norv::log::ERROR));
  // The bound is strict: sip:a has five characters and fails, sip:ab has six and passes.
  EXPECT_FALSE(IsLongerThanFive("sip:a"));
  EXPECT_TRUE(IsLongerThanFive("sip:ab"));
  EXPECT_FALSE(IsLongerThanFive(""));
}

TEST(VoipEngineAloneTest, BeforeInitThereIsNoCallAndNoDevice) {
  testsupport::LogCapture log;
  auto engine = std::make_shared<VoipEngine>();
  EXPECT_FALSE(engine->IsCallActive());
  EXPECT_EQ(norv::SsVoip::NOT_CONNECTED, engine->GetCallState());
  int32_t speaker = 3, mic = 3;
  engine->GetAudioLevels(speaker, mic);
  EXPECT_EQ(0, speaker);
  VoipEngineRtp::DeviceList devices;
  EXPECT_THROW(engine->EnumMicrophones(devices), norv::ExceptionBase<VoipEngine>);
  EXPECT_TRUE(
      log.Contains("Throwing up at norv::impl::VoipEngine::EnumMicrophones in file \"", norv::log::TRACE1));
}

TEST(VoipEngineAloneTest, TheManagerBuildsAVoipEngine) {
  // The manager is shared by the process, so a maker set by an earlier test is cleared before the
  // default is checked.
  norv::impl::VoipEngineMgr::Instance().SetEngineMaker(nullptr);
  auto engine = norv::impl::VoipEngineMgr::CreateVoipEngineAsync();
  EXPECT_EQ("NorvSoWe", engine->GetName());
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<VoipEngine>(engine));
}

TEST(VoipEngineAloneTest, TheInterfaceLogListsTheLoopback) {
  testsupport::LogCapture log;
  VoipEngine::LogAllNetworkInterfaces();
  const auto texts = log.Texts(norv::log::DEBUG);
  ASSERT_EQ(1u, texts.size());
  const std::string& text = texts[0];
  EXPECT_EQ(0u, text.find("norv::impl::VoipEngine::LogAllNetworkInterfaces: There are ")) << text;
  EXPECT_NE(std::string::npos, text.find(" interfaces:\n")) << text;
  // The capabilities after the colon vary between machines, so the match ends there; the
  // loopback's address and netmask are expected on each host.
  EXPECT_NE(
      std::string::npos,
      text.find(
          "\n 127.0.0.1 has bcast 0.0.0.0 and netmask 255.0.0.0\n Iface is up, is a loopback iface, and "
          "can do: "))
      << text;
}

}  // namespace
