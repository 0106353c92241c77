// The media engine on the real voice engine (its null and listed devices,
// or PulseAudio's private server), with the manager's task and timer
// posting and the watchdog's clock in the test's hands.
#include "voip/RtpImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "support/LogCapture.h"
#include "support/MockVoip.h"
#include "support/PulseAudioServer.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoiceEngine.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace {

using norv::impl::QueryAudioDevive;
using norv::impl::RtpImpl;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineRtp;
using norv::impl::VoipEngineSettings;
using testing::_;

// A null device whose playout list is the test's (name, id) pairs; the
// recording list is the null device's.
class ListedDevice : public norv::voice::NullAudioDevice {
 public:
  explicit ListedDevice(std::vector<std::pair<std::string, std::string>> sinks) : sinks_(std::move(sinks)) {}
  int16_t PlayoutDevices() override { return static_cast<int16_t>(sinks_.size()); }
  int PlayoutDeviceName(int index, char name[128], char guid[128]) override {
    if (index < 0 || static_cast<size_t>(index) >= sinks_.size()) return -1;
    snprintf(name, 128, "%s", sinks_[index].first.c_str());
    snprintf(guid, 128, "%s", sinks_[index].second.c_str());
    return 0;
  }

 private:
  std::vector<std::pair<std::string, std::string>> sinks_;
};

// Forwards to a real device; asking for one playout name first runs the hook.
class HookedDevice : public webrtc::AudioDeviceModule {
 public:
  // The index is copied at construction, so a later change to the test's variable reaches the next
  // engine's device. With -1 no device matches and the hook stays unused.
  HookedDevice(std::unique_ptr<webrtc::AudioDeviceModule> real, int hookIndex, std::function<void()> hook)
      : real_(std::move(real)), hookIndex_(hookIndex), hook_(std::move(hook)) {}
  int16_t RecordingDevices() override { return real_->RecordingDevices(); }
  int16_t PlayoutDevices() override { return real_->PlayoutDevices(); }
  int RecordingDeviceName(int i, char n[128], char g[128]) override { return real_->RecordingDeviceName(i, n, g); }
  int PlayoutDeviceName(int i, char n[128], char g[128]) override {
    // The hook runs before the question is passed on: after the device count was given, and before
    // the state of this device is asked.
    if (i == hookIndex_ && hook_) hook_();
    return real_->PlayoutDeviceName(i, n, g);
  }
  int SetRecordingDevice(int i) override { return real_->SetRecordingDevice(i); }
  int SetPlayoutDevice(int i) override { return real_->SetPlayoutDevice(i); }
  int InitRecording() override { return real_->InitRecording(); }
  int StartRecording() override { return real_->StartRecording(); }
  int StopRecording() override { return real_->StopRecording(); }
  int InitPlayout() override { return real_->InitPlayout(); }
  int StartPlayout() override { return real_->StartPlayout(); }
  int StopPlayout() override { return real_->StopPlayout(); }
  int SetMicrophoneVolume(uint32_t v) override { return real_->SetMicrophoneVolume(v); }
  int MicrophoneVolume(uint32_t* v) override { return real_->MicrophoneVolume(v); }
  int SetSpeakerVolume(uint32_t v) override { return real_->SetSpeakerVolume(v); }
  int SpeakerVolume(uint32_t* v) override { return real_->SpeakerVolume(v); }
  int SetLoudspeakerStatus(bool e) override { return real_->SetLoudspeakerStatus(e); }
  int GetLoudspeakerStatus(bool* e) override { return real_->GetLoudspeakerStatus(e); }
  void RegisterAudioCallback(webrtc::AudioTransportCb* c) override { real_->RegisterAudioCallback(c); }
  void RegisterErrorObserver(webrtc::AudioDeviceErrorObserver* o) override { real_->RegisterErrorObserver(o); }
  void Process10ms() override { real_->Process10ms(); }

 private:
  std::unique_ptr<webrtc::AudioDeviceModule> real_;
  int hookIndex_;
  std::function<void()> hook_;
};

class RtpImplTest : public ::testing::Test {
 protected:
  // The clock and the device factory are process-wide and must be in place before Make creates the
  // engine. No engine is made here, so a test can still choose another device or setting first.
  void SetUp() override {
    norv::voice::SetVoiceClockForTesting(std::make_shared<norv::voice::ManualVoiceClock>());
    UseDevice([] { return std::make_unique<norv::voice::NullAudioDevice>(); });
    // Posted work lands in vectors instead of on a thread. A timer's delay is checked but not
    // waited for: RunTimers runs it whatever nowMs says, and the watchdog judges the time by nowMs
    // itself.
    RtpImpl::SetHooksForTesting({[this](std::function<void()> task) { tasks.push_back(std::move(task)); },
                                 [this](std::function<void()> task, uint32_t delay) {
                                   EXPECT_EQ(1000u, delay);
                                   timers.push_back(std::move(task));
                                 },
                                 [this] { return nowMs; }});
    // An id missing from states answers 1, active. A negative entry makes the query itself fail,
    // and any other number is handed out as the state.
    QueryAudioDevive::SetForTesting([this](const std::string& id, int& state) {
      auto found = states.find(id);
      if (found == states.end()) {
        state = 1;
        return true;
      }
      if (found->second < 0) return false;
      state = found->second;
      return true;
    });
    saved = VoipEngineConfig::Instance().Snapshot();
  }
  // The engine goes first, while its clock, device factory and hooks are still in place. The hooks
  // capture this fixture, so they have to be cleared before it is destroyed, and the saved
  // settings go back because the whole process shares the configuration.
  void TearDown() override {
    rtp.reset();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& s) { s = saved; });
    RtpImpl::SetHooksForTesting({});
    RtpImpl::SetDeviceLostHandler({});
    QueryAudioDevive::SetForTesting({});
    norv::voice::SetAudioDeviceFactoryForTesting({});
    norv::voice::SetVoiceClockForTesting(nullptr);
  }
  void UseDevice(norv::voice::AudioDeviceFactory factory) {
    norv::voice::SetAudioDeviceFactoryForTesting(std::move(factory));
  }
  void Make() { rtp = RtpImpl::Create(voip); }
  // Runs the queued tasks, and the timer tasks due, once each.
  void RunTasks() {
    // Taken out before running, so that a task posted by a running one waits for the next call and
    // the vector being walked does not change. clear follows because a moved-from vector's
    // contents are unspecified.
    auto queued = std::move(tasks);
    tasks.clear();
    for (auto& task : queued) task();
  }
  void RunTimers() {
    auto queued = std::move(timers);
    timers.clear();
    for (auto& task : queued) task();
  }
  std::vector<std::string> Names(const VoipEngineRtp::DeviceList& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
  }

  testsupport::LogCapture log;
  std::shared_ptr<testing::NiceMock<testsupport::MockVoip>> voip =
      std::make_shared<testing::NiceMock<testsupport::MockVoip>>();
  std::shared_ptr<RtpImpl> rtp;
  std::vector<std::function<void()>> tasks, timers;
  int64_t nowMs = 5'000;
  std::map<std::string, int> states;  // -1: the query fails
  VoipEngineSettings saved;
};

TEST_F(RtpImplTest, CreatesTheEngineCountsItAndUndoesEverythingWhenDestroyed) {
  auto& manager = VoipEngineMgr::Instance();
  // Counts are compared with the value before, as the manager is shared by the process and need
  // not start at 0.
  const int before = manager.Count(manager.num_rtp_);
  Make();
  EXPECT_EQ(before + 1, manager.Count(manager.num_rtp_));
  EXPECT_TRUE(log.handler().Contains("Enabling log-proxy for the Google WebRTC library", norv::log::DEBUG));
  EXPECT_TRUE(log.handler().Contains("Instatiated VoiceEngine version: Norv VoiceEngine", norv::log::INFO));
  EXPECT_TRUE(log.handler().Contains("norv::impl::RtpImpl::Initialize: Initializing voice_base_", norv::log::TRACE4));
  // The engine's trace reaches the log through the proxy.
  EXPECT_TRUE(log.handler().Contains("[WEBRTC] initialized")) << log.handler().Dump();
  rtp.reset();
  EXPECT_EQ(before, manager.Count(manager.num_rtp_));
  EXPECT_TRUE(log.handler().Contains("norv::impl::RtpImpl::~RtpImpl: Releasing voice_base_", norv::log::TRACE1));
  // The trace callback went with the engine: a new engine's lines go nowhere.
  log.handler().Clear();
  // An engine created without RtpImpl traces as it starts. The log was cleared just before, so a
  // [WEBRTC] line found now would have come through a callback left behind.
  webrtc::VoiceEngine* other = webrtc::VoiceEngine::Create();
  auto* base = webrtc::VoEBase::GetInterface(other);
  base->Init();
  base->Terminate();
  base->Release();
  webrtc::VoiceEngine::Delete(other);
  EXPECT_FALSE(log.handler().Contains("[WEBRTC]"));
}

TEST_F(RtpImplTest, AFailingInitThrowsAndLeavesNoEngine) {
  auto& manager = VoipEngineMgr::Instance();
  const int before = manager.Count(manager.num_rtp_);
  // A factory that returns null makes voice_base_->Init() fail inside Create. The exception's text
  // is the failed call, and the count must be back where it was.
  UseDevice([] { return nullptr; });
  try {
    Make();
    FAIL() << "no throw";
  } catch (const norv::ExceptionBase<VoipEngineRtp>& e) {
    EXPECT_STREQ("voice_base_->Init()", e.what());
  }
  EXPECT_FALSE(rtp);
  EXPECT_EQ(before, manager.Count(manager.num_rtp_));
}

TEST_F(RtpImplTest, TheLayerSettingReachesTheEngineExactlyAsSpelled) {
  const struct {
    const char* text;
    webrtc::AudioLayers layer;
  } rows[] = {{"alsa", webrtc::kAudioLinuxAlsa}, {"pulse", webrtc::kAudioLinuxPulse},
              {"wave", webrtc::kAudioWindowsWave}, {"core", webrtc::kAudioWindowsCore},
              {"ALSA", webrtc::kAudioPlatformDefault}, {"pulse ", webrtc::kAudioPlatformDefault}};
  // A new engine is built for every row after the setting is stored. The match is exact: ALSA in
  // capitals and pulse with a trailing space both fall back to the platform default.
  for (const auto& row : rows) {
    VoipEngineConfig::Instance().Set(&VoipEngineSettings::voice_engine_hw_layer_, std::string(row.text));
    Make();
    auto* hardware = webrtc::VoEHardware::GetInterface(rtp->voiceEngine());
    webrtc::AudioLayers layer = webrtc::kAudioLinuxAlsa;
    hardware->GetAudioDeviceLayer(layer);
    hardware->Release();
    EXPECT_EQ(row.layer, layer) << row.text;
    rtp.reset();
  }
}

TEST(RtpImplLogProxyTest, LevelsMapAndTheHeaderIsCut) {
  const struct {
    int trace;
    int level;
  } levels[] = {{1, norv::log::DEBUG},   {2, norv::log::WARN},     {4, norv::log::ERROR},
                {8, norv::log::FATAL},   {512, norv::log::TRACE3}, {2048, norv::log::TRACE1},
                {4096, norv::log::TRACE2}, {16, norv::log::TRACE4}, {0x4000, norv::log::TRACE4}};
  for (const auto& row : levels) EXPECT_EQ(row.level, RtpImpl::VoiceEngineLogProxy::LogLevel(row.trace)) << row.trace;
  // The cut needs a ')' and a ';' after it; otherwise the line stays whole. Five characters after
  // the ';' go too: in "a) b;12345X" the digits are dropped and X is left, while "abc", shorter
  // than six, leaves nothing.
  const struct {
    const char* in;
    const char* out;
  } cuts[] = {
      {"VOICE  (file.cpp:12): engine;     text here", "text here"},
      {"no parenthesis; at all", "no parenthesis; at all"},
      {"paren) but no semicolon", "paren) but no semicolon"},
      {"semi; before) the paren", "semi; before) the paren"},
      {"short) x;abc", ""},  // fewer than six characters after the ';'
      {"short) x;", ""},
      {"a) b;12345X", "X"},
  };
  for (const auto& row : cuts) EXPECT_EQ(row.out, RtpImpl::VoiceEngineLogProxy::Cut(row.in)) << row.in;
}

TEST_F(RtpImplTest, TraceLinesAreLoggedWithThePrefix) {
  RtpImpl::VoiceEngineLogProxy proxy;
  // The length passed is 0, yet the whole text is logged, so the text is read up to its
  // terminator.
  proxy.Print(webrtc::kTraceWarning, "VOICE  (a.cpp:1): x;     careful", 0);
  proxy.Print(webrtc::kTraceError, "whole line", 0);
  proxy.Print(webrtc::kTraceInfo, "x) y;z", 0);
  EXPECT_TRUE(log.handler().Contains("[WEBRTC] careful", norv::log::WARN));
  EXPECT_TRUE(log.handler().Contains("[WEBRTC] whole line", norv::log::ERROR));
  EXPECT_EQ(std::vector<std::string>{"[WEBRTC] "}, log.handler().Texts(norv::log::TRACE2));
}

// A taken name gets a number, which grows until the name is free. The second Desk becomes Desk 2;
// the third passes Desk 2 and the caller's Desk 3 and becomes Desk 4; the device really called
// Desk 2 ends as Desk 5. Mic 9 becomes Mic 10. The one-character X is repeated unchanged, and so
// is the 127-character name, which already fills its 128-byte array.
TEST_F(RtpImplTest, DeviceNamesAreMadeUniqueAndFilteredByBlackListAndState) {
  const std::string longName(127, 'n');
  UseDevice([longName] {
    return std::make_unique<ListedDevice>(std::vector<std::pair<std::string, std::string>>{
        {"Desk", "d1"}, {"Desk", "d2"}, {"Desk", "d3"}, {"Desk 2", "d4"}, {"Mic 9", "n9"}, {"Mic 9", "n10"},
        {"X", "x1"}, {"X", "x2"}, {"", "e1"}, {longName, "l1"}, {longName, "l2"}, {"Gone", "g1"},
        {"Broken", "b1"}, {"Black", "k1"}, {"Off", "o1"}});
  });
  Make();
  // States are looked up when the list is made, so they may be set after the engine exists. State
  // 1 is active; 4 and 2 get a device left out.
  states["g1"] = 4;
  states["o1"] = 2;
  states["b1"] = -1;  // a failed query counts as active
  rtp->BlacklistSpeaker("k1");
  // The list is added to, not replaced: this entry stays first, and its name counts as taken.
  VoipEngineRtp::DeviceList list{{99, "Desk 3", "caller's"}};
  rtp->EnumPlayoutDevices(list);
  EXPECT_EQ((std::vector<std::string>{"Desk 3", "Desk", "Desk 2", "Desk 4", "Desk 5", "Mic 9", "Mic 10", "X", "X", "",
                                      longName, longName, "Broken"}),
            Names(list));
  // handle is the device's index in the voice engine, not its place in the list, which the
  // caller's entry shifts by one. An excluded device still uses up its index, as #13 for k1 below
  // shows.
  EXPECT_EQ(0, list[1].handle);
  EXPECT_EQ("d1", list[1].uuid);
  EXPECT_EQ(99, list[0].handle);
  EXPECT_TRUE(log.handler().Contains(
      "norv::impl::RtpImpl::EnumAudioDevices: Excluding black-listed device #13 k1 from device-enumeration!",
      norv::log::DEBUG));
  EXPECT_TRUE(log.handler().Contains(
      "norv::impl::RtpImpl::EnumAudioDevices: Excluding the audio-device g1 from the enumeration because it's not "
      "active.",
      norv::log::DEBUG));
  EXPECT_TRUE(log.handler().Contains("Excluding the audio-device o1 from"));
  EXPECT_TRUE(log.handler().Contains("norv::impl::RtpImpl::EnumAudioDevices:  Output [0: Desk (d1)]",
                                     norv::log::DEBUG));
  EXPECT_TRUE(log.handler().Contains("Failed to query device b1", norv::log::ERROR));
  EXPECT_TRUE(log.handler().Contains("State for device g1 is 4", norv::log::TRACE2));
  EXPECT_TRUE(log.handler().Contains("State for device d1 is 1 ACTIVE", norv::log::TRACE2));
  // The microphone list is the null device's, with its own black-list.
  VoipEngineRtp::DeviceList mics;
  rtp->EnumRecordingDevices(mics);
  ASSERT_EQ(1u, mics.size());
  rtp->BlacklistMic("null");
  // Enumeration appends, so without this the entry from the first listing would remain.
  mics.clear();
  rtp->EnumRecordingDevices(mics);
  EXPECT_TRUE(mics.empty());
  // A new engine forgets the black-lists.
  rtp.reset();
  Make();
  rtp->EnumRecordingDevices(mics);
  EXPECT_EQ(1u, mics.size());
}

TEST_F(RtpImplTest, ANameIsChangedAtMostSevenTimes) {
  UseDevice([] { return std::make_unique<ListedDevice>(std::vector<std::pair<std::string, std::string>>{{"QQ", "q"}}); });
  Make();
  VoipEngineRtp::DeviceList list{{0, "QQ", ""}};
  // Occupies QQ 2 to QQ 9, so the device's QQ has no free number within reach: QQ 2 is the first
  // change and QQ 8 the seventh. The result then repeats a listed name, so callers cannot count on
  // names being unique.
  for (int i = 2; i <= 9; ++i) list.push_back({0, "QQ " + std::to_string(i), ""});
  rtp->EnumPlayoutDevices(list);
  ASSERT_EQ(10u, list.size());
  // "QQ" to "QQ 8" in seven steps, still taken, and used as it stands.
  EXPECT_EQ("QQ 8", list.back().name);
}

TEST_F(RtpImplTest, AVoiceEngineFailureThrowsItsNameKeepingWhatWasListed) {
  UseDevice([] { return std::make_unique<ListedDevice>(std::vector<std::pair<std::string, std::string>>{}); });
  Make();
  auto* base = webrtc::VoEBase::GetInterface(rtp->voiceEngine());
  base->Terminate();  // every device question now fails
  base->Release();
  VoipEngineRtp::DeviceList list{{3, "Kept", "k"}};
  // The number of devices is asked for first, so in both directions the throw comes before the
  // list is touched.
  for (bool recording : {true, false}) {
    try {
      rtp->EnumAudioDevices(list, recording);
      FAIL() << "no throw";
    } catch (const norv::ExceptionBase<VoipEngineRtp>& e) {
      EXPECT_STREQ(recording ? "GetNumOfRecordingDevices" : "GetNumOfPlayoutDevices", e.what());
    }
  }
  ASSERT_EQ(1u, list.size());
}

TEST_F(RtpImplTest, CriticalErrorsHangUpOnceAndDeviceLossAsksForAnotherDevice) {
  Make();
  std::vector<std::pair<bool, bool>> lost;  // (engine present, microphone)
  RtpImpl::SetDeviceLostHandler([&](const std::shared_ptr<norv::SsVoip>& engine, bool microphone) {
    lost.emplace_back(engine != nullptr, microphone);
  });
  // Neither the non-critical code nor the lost devices may hang up. VerifyAndClearExpectations
  // below closes this check before the later part expects one call.
  EXPECT_CALL(*voip, Hangup(_, _)).Times(0);
  rtp->CallbackOnError(2, 10000);
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(log.handler().Contains(
      "norv::impl::RtpImpl::CallbackOnError: Received error code 10000 from channel 2. This is a non-critical "
      "error-code, so I will not really do anything about it.",
      norv::log::ERROR));
  // 10019 is handled as a lost speaker and 10020 as a lost microphone. Both are posted as tasks,
  // so the handler runs later and not inside the voice engine's error callback.
  rtp->CallbackOnError(-1, 10019);
  rtp->CallbackOnError(-1, 10020);
  ASSERT_EQ(2u, tasks.size());
  RunTasks();
  EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}), lost);
  EXPECT_TRUE(log.handler().Contains("It seems like I have lost my speaker device. I will notify the VoipEngine and "
                                     "await further action.",
                                     norv::log::NOTICE));
  EXPECT_TRUE(log.handler().Contains("It seems like I have lost my mic device.", norv::log::NOTICE));
  testing::Mock::VerifyAndClearExpectations(voip.get());

  EXPECT_CALL(*voip, Hangup(1000, "Fatal audio error")).Times(1);
  // The first critical error posts the hang-up; the next one finds it already requested, logs a
  // warning and posts nothing.
  rtp->CallbackOnError(1, 10001);
  rtp->CallbackOnError(1, 10028);
  ASSERT_EQ(1u, tasks.size());
  RunTasks();
  EXPECT_TRUE(log.handler().Contains("Received error code 10001 from channel 1. Shutting down the call.",
                                     norv::log::ERROR));
  EXPECT_TRUE(log.handler().Contains(
      "Received error code 10028 from channel 1. I have already tried to shut down the call.", norv::log::WARN));
  EXPECT_TRUE(log.handler().Contains("norv::impl::RtpImpl::DoHangup: Done Calling hangup after error."));
}

TEST_F(RtpImplTest, AThrowingHangupIsCaught) {
  Make();
  EXPECT_CALL(*voip, Hangup(1000, "Fatal audio error")).WillOnce(testing::Throw(std::runtime_error("no call")));
  rtp->CallbackOnError(0, 10005);
  RunTasks();
  EXPECT_TRUE(log.handler().Contains("norv::impl::RtpImpl::DoHangup: Calling hangup. I have a pointer to VoiceEngine.",
                                     norv::log::DEBUG));
  EXPECT_TRUE(log.handler().Contains("norv::impl::RtpImpl::DoHangup: Caught exception from Hangup(): no call",
                                     norv::log::ERROR));
}

TEST_F(RtpImplTest, DeviceLossWithoutTheVoipEngineHangsUp) {
  Make();
  bool lost = false;
  RtpImpl::SetDeviceLostHandler([&](const std::shared_ptr<norv::SsVoip>&, bool) { lost = true; });
  // RtpImpl does not keep the VoIP engine alive, so this drops the last reference. With nobody to
  // ask for another device, the loss is treated as a critical error.
  voip.reset();
  rtp->CallbackOnError(0, 10019);
  EXPECT_TRUE(log.handler().Contains("Received error code 10019 from channel 0. Shutting down the call.",
                                     norv::log::ERROR));
  // The hang-up is posted all the same, and its task does nothing when it finds the engine gone.
  // The attempt is remembered, so the microphone's loss below posts no second one.
  ASSERT_EQ(1u, tasks.size());
  RunTasks();  // nobody left to hang up
  EXPECT_FALSE(lost);
  EXPECT_FALSE(log.handler().Contains("Calling hangup"));
  rtp->CallbackOnError(0, 10020);
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(log.handler().Contains("Received error code 10020 from channel 0. I have already tried"));
}

TEST_F(RtpImplTest, AnErrorReachingAnEngineNoLongerSharedPostsNothing) {
  // As when the last reference went while the voice engine was reporting.
  RtpImpl unshared(voip);
  // The object lives on the stack with no shared_ptr, so it cannot give a task a reference to
  // itself. CallbackOnError must then post nothing, and neither it nor the monitoring calls may
  // throw.
  EXPECT_NO_THROW(unshared.CallbackOnError(0, 10001));
  EXPECT_TRUE(tasks.empty());
  EXPECT_NO_THROW(unshared.StartMonitoringChannel(0, {}));
  EXPECT_NO_THROW(unshared.StopMonitoringChannel(0));
}

TEST_F(RtpImplTest, TheWatchdogWarnsEachCheckAfterTrafficStops) {
  Make();
  auto counter = std::make_shared<int>(0);
  rtp->StartMonitoringChannel(3, counter);
  EXPECT_TRUE(log.handler().Contains("Startig to monitor RTP traffic on channel 3", norv::log::DEBUG));
  ASSERT_EQ(1u, timers.size());
  const std::string warning = "No packets are sent on channel 3 in the last 1000 milliseconds (or more).";
  // Nothing sent yet: no warning.
  nowMs += 3000;
  // The period is counted from the last packet. None has been sent yet, so at 8000 ms there is
  // nothing to be late.
  RunTimers();
  EXPECT_EQ(0, log.handler().Count(warning));
  // Packets through the process-wide hook: counted, the deadline moves.
  RtpImpl::GlobalRtpOnSendCallback(3);
  // The packet on channel 3 at 8000 ms moves the deadline to 9000. The one on channel 4 is
  // ignored, so the counter stays at 1.
  RtpImpl::GlobalRtpOnSendCallback(4);  // another channel
  EXPECT_EQ(1, *counter);
  nowMs += 1000;
  RunTimers();
  EXPECT_EQ(0, log.handler().Count(warning));
  // At 9000 the deadline was reached but not passed; at 9001 the check warns.
  nowMs += 1;
  RunTimers();
  EXPECT_EQ(1, log.handler().Count(warning, norv::log::WARN));
  nowMs += 1000;
  RunTimers();
  EXPECT_EQ(2, log.handler().Count(warning));
  RtpImpl::GlobalRtpOnSendCallback(3);
  RunTimers();
  EXPECT_EQ(2, log.handler().Count(warning));
  // A wrong channel keeps the watch; the right one ends the chain.
  rtp->StopMonitoringChannel(7);
  EXPECT_TRUE(log.handler().Contains("Wrong channel. I have 3 and channel=7", norv::log::DEBUG));
  // This is the check already pending: stopping the wrong channel neither cancels it nor adds one.
  ASSERT_EQ(1u, timers.size());
  rtp->StopMonitoringChannel(3);
  EXPECT_TRUE(log.handler().Contains("Stpping to monitor RTP traffic on channel 3", norv::log::DEBUG));
  // Stopping does not take back the pending timer. The check runs once more, finds the watch ended
  // and posts no successor.
  RunTimers();
  EXPECT_TRUE(timers.empty());
  RtpImpl::GlobalRtpOnSendCallback(3);
  EXPECT_EQ(2, *counter);
}

// A new media description stops and restarts sending at once, while the
// previous run's check is still pending.
TEST_F(RtpImplTest, ARestartWithinAPeriodKeepsOneCheckChain) {
  Make();
  auto counter = std::make_shared<int>(0);
  // Three quick restarts while the first check is pending. Were every start to post a check of its
  // own, four chains would run and warn side by side.
  for (int restart = 0; restart < 3; ++restart) {
    rtp->StartMonitoringChannel(3, counter);
    rtp->StopMonitoringChannel(3);
  }
  rtp->StartMonitoringChannel(3, counter);
  RtpImpl::GlobalRtpOnSendCallback(3);
  const std::string warning = "No packets are sent on channel 3 in the last 1000 milliseconds (or more).";
  for (int check = 1; check <= 3; ++check) {
    // The packet was sent at 5000 ms, so the rounds at 6001, 7002 and 8003 are all past the
    // deadline and give one warning apiece.
    nowMs += 1001;
    RunTimers();
    EXPECT_EQ(1u, timers.size()) << "check " << check;
    EXPECT_EQ(check, log.handler().Count(warning)) << "check " << check;
  }
  rtp->StopMonitoringChannel(3);
  RunTimers();
  EXPECT_TRUE(timers.empty());
}

TEST_F(RtpImplTest, APendingCheckDoesNotKeepTheEngineAlive) {
  Make();
  rtp->StartMonitoringChannel(0, {});
  std::weak_ptr<RtpImpl> weak = rtp;
  rtp.reset();
  // The pending check holds no owning reference, or the engine would live on until the timer ran.
  // Run afterwards, it finds the engine gone and posts nothing.
  EXPECT_TRUE(weak.expired());
  RunTimers();
  EXPECT_TRUE(timers.empty());
}

TEST_F(RtpImplTest, SessionsAreCountedWhileTheyLiveAndKeepTheEngine) {
  Make();
  auto& manager = VoipEngineMgr::Instance();
  const int before = manager.Count(manager.num_rtp_sessions_);
  auto session = rtp->CreateSession({}, "127.0.0.1", 0, 0);
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(before + 1, manager.Count(manager.num_rtp_sessions_));
  std::weak_ptr<RtpImpl> weak = rtp;
  // The session owns a reference to its engine, so the engine outlives the test's pointer and goes
  // with the session.
  rtp.reset();
  EXPECT_FALSE(weak.expired());
  session.reset();
  EXPECT_EQ(before, manager.Count(manager.num_rtp_sessions_));
  EXPECT_TRUE(weak.expired());
}

TEST_F(RtpImplTest, WrapperTextNamesTheTypeAsTheRunTimeSpellsIt) {
  Make();
  auto* base = webrtc::VoEBase::GetInterface(rtp->voiceEngine());
  base->Release();
  EXPECT_NO_THROW(RtpImpl::Wrapper<webrtc::VoEBase> held(*rtp));
  // The constructor alone makes no voice engine, as Create does. Asking this object for an
  // interface fails, and the wrapper reports that by throwing from its own constructor.
  RtpImpl empty(voip);  // never initialised: no voice engine
  try {
    RtpImpl::Wrapper<webrtc::VoEBase> held(empty);
    FAIL() << "no throw";
  } catch (const norv::ExceptionBase<VoipEngineRtp>& e) {
    EXPECT_STREQ(
        "norv::impl::RtpImpl::Wrapper<class webrtc::VoEBase>::Wrapper class "
        "norv::impl::RtpImpl::Wrapper<class webrtc::VoEBase>::GetInterface() failed",
        e.what());
  }
}

class RtpImplPulseTest : public RtpImplTest {
 protected:
  void SetUp() override {
    // The base set-up installs the fake state query; it is taken out again so that the states come
    // from the private server.
    RtpImplTest::SetUp();
    QueryAudioDevive::SetForTesting({});
    ASSERT_TRUE(server.ok()) << server.log();
    for (int i = 1; i <= 3; ++i)
      ASSERT_EQ(0, server.Pactl({"load-module", "module-null-sink", "sink_name=desk" + std::to_string(i),
                                 "sink_properties=device.description=Desk"}));
  }
  testsupport::PulseAudioServer server;
};

TEST_F(RtpImplPulseTest, SinksOfOneDescriptionListUniquelyAndOneGoneIsLeftOut) {
  int hookIndex = -1;
  std::function<void()> hook;
  // Runs at each Make, so the second engine's device gets the hookIndex set after the first
  // listing. The inner lambda refers to the local hook, so rtp has to be reset before this
  // function returns.
  UseDevice([&] {
    return std::make_unique<HookedDevice>(norv::voice::PulseAudioDevice::Create(), hookIndex,
                                          [&] { if (hook) hook(); });
  });
  Make();
  VoipEngineRtp::DeviceList list;
  rtp->EnumPlayoutDevices(list);
  std::vector<std::string> names, ids;
  for (const auto& d : list) {
    if (d.uuid.rfind("desk", 0) != 0) continue;
    names.push_back(d.name);
    ids.push_back(d.uuid);
  }
  EXPECT_EQ((std::vector<std::string>{"Desk", "Desk 2", "Desk 3"}), names);
  EXPECT_EQ((std::vector<std::string>{"desk1", "desk2", "desk3"}), ids);
  EXPECT_TRUE(log.handler().Contains("State for device desk2 is 1 ACTIVE"));
  rtp.reset();

  // The last sink goes between the listing and the question about its state.
  hookIndex = static_cast<int>(list.size()) - 1;
  ASSERT_EQ("desk3", list.back().uuid);
  // Runs when desk3's name is asked for. The name is still answered, and the state query that
  // follows finds the sink gone.
  hook = [&] { server.Pactl({"unload-module", "module-null-sink"}); };
  Make();
  list.clear();
  rtp->EnumPlayoutDevices(list);
  ASSERT_FALSE(list.empty());
  EXPECT_NE("desk3", list.back().uuid);
  EXPECT_TRUE(log.handler().Contains(
      "Excluding the audio-device desk3 from the enumeration because it's not active.", norv::log::DEBUG));
  rtp.reset();
}

TEST_F(RtpImplPulseTest, AServerGoneDuringAListingLeavesAUsableList) {
  std::function<void()> hook = [this] { server.Kill(); };
  UseDevice([&] {
    // Index 2 is desk2, after the server's own sink and desk1. hook is captured by reference, so
    // it can be disarmed for the second listing.
    return std::make_unique<HookedDevice>(norv::voice::PulseAudioDevice::Create(), 2, [&] { hook(); });
  });
  Make();
  VoipEngineRtp::DeviceList list;
  rtp->EnumPlayoutDevices(list);
  // The listing was taken before; the state questions fail and count as active.
  EXPECT_EQ(4u, list.size());
  EXPECT_TRUE(log.handler().Contains("norv::impl::QueryAudioDevive::IsDeviceActive: Failed to query device desk2",
                                     norv::log::ERROR));
  // A new listing fails with the voice engine's call, the list kept.
  hook = [] {};
  try {
    // The killed server cannot give the number of devices, which is asked for first, so the four
    // entries from before stay.
    rtp->EnumPlayoutDevices(list);
    FAIL() << "no throw";
  } catch (const norv::ExceptionBase<VoipEngineRtp>& e) {
    EXPECT_STREQ("GetNumOfPlayoutDevices", e.what());
  }
  EXPECT_EQ(4u, list.size());
  rtp.reset();
}

// The user's sound server restarted: the states come from the server that
// runs now. The restarted one has its own devices only, not the desks loaded
// into the old one, which are then gone. While no server runs, a device
// still counts as active.
TEST_F(RtpImplPulseTest, DeviceStatesFollowTheSoundServerThroughARestart) {
  ASSERT_TRUE(QueryAudioDevive::IsDeviceActive("desk1"));
  ASSERT_TRUE(server.Restart()) << server.log();
  // The new server answers that it has no desk1, which is reported as state 4 and not active.
  EXPECT_FALSE(QueryAudioDevive::IsDeviceActive("desk1"));
  EXPECT_TRUE(QueryAudioDevive::IsDeviceActive(testsupport::PulseAudioServer::kSink));
  EXPECT_TRUE(QueryAudioDevive::IsDeviceActive(testsupport::PulseAudioServer::kSource));
  EXPECT_TRUE(log.handler().Contains("norv::impl::QueryAudioDevive::IsDeviceActive: State for device desk1 is 4",
                                     norv::log::TRACE2));
  // No question up to here failed, so the query does not stay tied to a connection with the old
  // server.
  EXPECT_FALSE(log.handler().Contains("Failed to query device"));

  server.Kill();
  // A query that fails answers true, unlike the definite no for a device that the running server
  // lacks.
  EXPECT_TRUE(QueryAudioDevive::IsDeviceActive("desk2"));
  EXPECT_TRUE(log.handler().Contains("norv::impl::QueryAudioDevive::IsDeviceActive: Failed to query device desk2",
                                     norv::log::ERROR));
}

}  // namespace
