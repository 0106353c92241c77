// The engine's choice of microphone and speaker: explicit choices, the
// no-microphone mode and its re-INVITE, device-change events from a scripted
// listener and from a private sound server, and the election of a new device
// after the media engine lost one.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"
#include "support/MediaCallLog.h"
#include "support/PulseAudioServer.h"
#include "support/RecordingRtpEngine.h"
#include "support/RunProgram.h"
#include "support/SipSessionDouble.h"
#include "support/TempDir.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/DevEventHandler.h"
#include "voip/RtpImpl.h"
#include "voip/SipSession.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"
#include "voip/VoipEngineSip.h"
#include "voip/Waiter.h"

namespace {

using norv::impl::DevEventHandler;
using norv::impl::VoipEngine;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineRtp;
using testsupport::Eventually;
using testsupport::kHangLimit;
using testsupport::MediaCallLog;
using testsupport::SessionDouble;
using Calls = std::vector<std::string>;
using Device = norv::SsVoip::CallQualityObserver::Device;
// In the log these appear as event type 0 for the microphone and 1 for the speaker. The type in a
// Device report is numbered differently: 1 is a microphone and 2 a speaker.
constexpr auto MIC = DevEventHandler::NEW_DEFAULT_MIC;
constexpr auto SPK = DevEventHandler::NEW_DEFAULT_SPK;

// A listener whose events the test sends.
class ScriptedDevEventHandler : public DevEventHandler {
 public:
  // Runs the callback on the calling thread, and does nothing when none is set.
  void Fire(DeviceChangeType type, const std::string& id) {
    if (Callback callback = GetCallback()) callback(type, id);
  }
};

// The engine as the call placement sees it, with the listener it makes
// chosen by the test: a scripted one, none (making fails), or the real one.
class DeviceEngine : public VoipEngine {
 public:
  using VoipEngine::SetCallSession;
  enum class Listener { Scripted, Failing, Real };
  Listener listener = Listener::Scripted;
  // Weak, so the test does not prolong the listener's life: expired() tells whether the engine has
  // let go of it.
  std::weak_ptr<ScriptedDevEventHandler> scripted;

 protected:
  // The engine calls this each time notifications are set up. Scripted returns from inside the
  // switch and Failing throws there, so the base class factory is reached for Real alone.
  std::shared_ptr<DevEventHandler> MakeDevEventHandler() override {
    switch (listener) {
      case Listener::Scripted: {
        auto made = std::make_shared<ScriptedDevEventHandler>();
        scripted = made;
        return made;
      }
      case Listener::Failing:
        NORV_THROW(DevEventHandler, "Failed to initialize device change notification callback");
      case Listener::Real:
        break;
    }
    return VoipEngine::MakeDevEventHandler();
  }
};

// Every field counts, including the status: the tests expect 2 after a device-change event and 1
// after a replacement for a lost device was elected.
bool SameDevice(const Device& a, const Device& b) {
  return a.handle == b.handle && a.name == b.name && a.uuid == b.uuid && a.type == b.type && a.status == b.status;
}

std::string Show(const Device& d) {
  return std::to_string(d.handle) + " " + d.name + " " + d.uuid + " type " + std::to_string(d.type) + " status " +
         std::to_string(d.status);
}

// The device reports, from any thread; it may be told to throw.
class RecordingObserver : public norv::SsVoip::CallQualityObserver {
 public:
  enum class Throw { Nothing, Standard, Other };
  // Set this before events can arrive, because OnDeviceChanges reads it without holding the mutex.
  Throw throws = Throw::Nothing;

  void OnChangeSipTransport(Transport) override {}
  void OnChangeRtpTransport(Transport) override {}
  void OnChangeDelays(int32_t, int32_t) override {}
  void OnDeadStream(uint32_t) override {}
  void OnMicInputLevel(bool) override {}
  // The report is stored before anything is thrown, so a test can still count it. The lock is
  // released first, which lets a woken waiter go on at once. Throwing the int 7 gives the engine
  // something that no handler for std::exception can catch.
  void OnDeviceChanges(Device& device) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      devices_.push_back(device);
    }
    changed_.notify_all();
    if (throws == Throw::Standard) throw std::runtime_error("observer failed");
    if (throws == Throw::Other) throw 7;
  }
  std::vector<Device> Devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
  }
  // Returns true as soon as at least count reports are in, even if they came before the call, and
  // false once the hang limit has passed.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return devices_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Device> devices_;
};

// The session's calls without the mode queries, which only read.
Calls Changes(const MediaCallLog& media, const std::string& who) {
  Calls out;
  for (const std::string& call : media.CallsOf(who)) {
    // Only the exact text is dropped, and the order of the remaining calls is kept, because the
    // tests compare whole sequences.
    if (call != "IsReceiveOnly()") out.push_back(call);
  }
  return out;
}

class VoipEngineDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder goes in before the engine is made, so that what the engine asks of the media
    // side from Init on lands in media_. TearDown removes it after the engine is gone.
    testsupport::RecordingRtpEngine::Install(media_);
    // Each entry is a handle, a name and an id. Device events carry the id, and the calls to the
    // media session carry the handle.
    media_->SetDevices({{0, "Mic A", "in-a"}, {1, "Mic B", "in-b"}, {2, "Mic C", "in-c"}},
                       {{0, "Speaker A", "out-a"}, {1, "Speaker B", "out-b"}});
    engine_ = std::make_shared<DeviceEngine>();
    engine_->Init();
  }
  void TearDown() override {
    engine_->Shutdown();
    // The lambda holds its own reference to the engine, so a wait that overruns the limit still
    // works on a living object. Some tests have shut the engine down or hung up by now, so
    // Shutdown has to bear being called again.
    EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    engine_.reset();
    testsupport::RecordingRtpEngine::Uninstall();
  }

  // A call whose media session is s1, with its gain and volume set; the log
  // starts empty.
  void StartCall(int mic = 0) {
    // Gain and volume go through the engine, which remembers them for later device changes. The
    // microphone goes straight to the session, so the engine's own record of the chosen device
    // stays as it was. Clearing the log comes last, to keep this setup out of the expected calls.
    auto media = engine_->GetSomeRtpDevice();
    engine_->SetMicGain(30);
    engine_->SetSpeakerVolume(70);
    media->SetInputDevice(mic);
    // A new double for each call starts its renegotiation and hang-up records afresh, which the
    // tests that loop over cases depend on.
    call_ = std::make_shared<SessionDouble>(media);
    call_->SetCallQualityObserver(callObserver_);
    engine_->SetCallSession(call_);
    media_->Clear();
  }
  // The engine's own binding of the listener to its event handling.
  void Listen() {
    // The callback owns the engine while the engine owns the listener. This circle lasts until the
    // engine drops the listener, which it does on hang-up, on shutdown or when another is
    // installed.
    std::shared_ptr<VoipEngine> engine = engine_;
    engine_->SetDeviceChangeNotifications(
        [engine](DevEventHandler::DeviceChangeType type, const std::string& id) { engine->OnDeviceChanged(type, id); });
  }
  void Fire(DevEventHandler::DeviceChangeType type, const std::string& id) {
    // The lock fails once the engine has dropped its listener. The assertion then leaves this
    // helper only, and the calling test runs on.
    auto handler = engine_->scripted.lock();
    ASSERT_TRUE(handler);
    handler->Fire(type, id);
  }
  // Returns once every task posted to the manager before has run.
  static bool Drain() {
    // The promise is shared with the task, so a task that runs after the wait has timed out still
    // finds it alive. A false result means that the manager's queue did not get this far within
    // the hang limit.
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    VoipEngineMgr::Instance().PostTask([ran] { ran->set_value(); });
    return done.wait_for(kHangLimit) == std::future_status::ready;
  }

  testsupport::LogCapture log_;
  std::shared_ptr<MediaCallLog> media_ = std::make_shared<MediaCallLog>();
  std::shared_ptr<DeviceEngine> engine_;
  std::shared_ptr<SessionDouble> call_;
  std::shared_ptr<RecordingObserver> callObserver_ = std::make_shared<RecordingObserver>();
};

// In the calls -1 keeps a device and -9 means no microphone. Each case starts with microphone
// "from" in the session and then asks for "mic" and "speaker". The gain follows the microphone and
// is left out when there is none, the volume is applied every time, and unmuting comes last. A
// change from 0 to 2 needs no renegotiation, while 0 to -9 and -9 to 1 need one each.
TEST_F(VoipEngineDevicesTest, ChoosingDevicesInACallRenegotiatesOnlyWhenTheMicrophoneComesOrGoes) {
  const struct {
    const char* what;
    int from;
    int mic;
    int speaker;
    Calls changes;
    int renegotiations;
    const char* mode;
  } cases[] = {
      {"keep both", 0, -1, -1, {"SetMicGain(30)", "SetSpeakerVolume(70)", "MuteMic(0)"}, 0, nullptr},
      {"keep both without a microphone", -9, -1, -1, {"SetSpeakerVolume(70)", "MuteMic(0)"}, 0, nullptr},
      {"microphone goes", 0, -9, -1, {"SetInputDevice(-9)", "SetSpeakerVolume(70)", "MuteMic(0)"}, 1, "No mic"},
      {"microphone comes back",
       -9,
       1,
       -1,
       {"SetInputDevice(1)", "SetMicGain(30)", "SetSpeakerVolume(70)", "MuteMic(0)"},
       1,
       "Normal dual direction audio"},
      {"another microphone and speaker",
       0,
       2,
       1,
       {"SetInputDevice(2)", "SetMicGain(30)", "SetOutputDevice(1)", "SetSpeakerVolume(70)", "MuteMic(0)"},
       0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartCall(c.from);
    // Cases without a mode check that the message is absent, so lines left by an earlier case must
    // go first.
    log_.Clear();
    engine_->SetActiveDevices(c.mic, c.speaker);
    EXPECT_EQ(c.changes, Changes(*media_, "s1"));
    EXPECT_EQ(c.renegotiations, call_->renegotiations.load());
    if (c.mode) {
      EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetActiveDevices: Switching between mic/No mic mode. Need "
                                "to renegotiate SDP Current mode is " +
                                    std::string(c.mode),
                                norv::log::DEBUG))
          << log_.Dump();
    } else {
      EXPECT_FALSE(log_.Contains("Need to renegotiate SDP"));
    }
  }
}

TEST_F(VoipEngineDevicesTest, TheChoiceIsLoggedWithTheOldOne) {
  StartCall();
  engine_->SetActiveDevices(2, 1);
  engine_->SetActiveDevices(-1, -1);
  // The first old microphone is -1 although StartCall put 0 into the session, because the engine
  // logs its own record of choices. The second call shows 2 and 1 as the old values and logs -1 as
  // asked, not the devices that stay in use.
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetActiveDevices: Setting active devices to: mic=2 ; gain=30, "
                            "speaker=1 ; volume=70. Old settings were:  mic=-1, speaker=-1",
                            norv::log::NOTICE));
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetActiveDevices: Setting active devices to: mic=-1 ; "
                            "gain=30, speaker=-1 ; volume=70. Old settings were:  mic=2, speaker=1",
                            norv::log::NOTICE));
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::MuteMicrophone: Unmuting mic", norv::log::NOTICE));
}

TEST_F(VoipEngineDevicesTest, OutsideACallTheProbingSessionNeverLosesItsMicrophone) {
  engine_->SetMicGain(30);
  engine_->SetSpeakerVolume(70);
  media_->Clear();
  // Without a call a device set alone goes nowhere and is not kept.
  engine_->SetMic(2);
  engine_->SetSpeaker(1);
  EXPECT_EQ(Calls{}, media_->Calls());
  // Asking for no microphone outside a call moves just the speaker: the expected calls hold no
  // SetInputDevice(-9), and no MuteMic either. Microphone 2 does reach the session with the next
  // choice, followed by its gain.
  engine_->SetActiveDevices(-9, 1);
  engine_->SetActiveDevices(2, -1);
  EXPECT_EQ((Calls{"SetOutputDevice(1)", "SetSpeakerVolume(70)", "SetMicGain(30)", "SetSpeakerVolume(70)",
                   "SetInputDevice(2)", "SetMicGain(30)"}),
            Changes(*media_, "s1"));
  // The old values are still -1 and -1, which shows that the SetMic(2) and SetSpeaker(1) above
  // left no trace in the engine's record.
  EXPECT_TRUE(log_.Contains("Setting active devices to: mic=-9 ; gain=30, speaker=1 ; volume=70. Old settings were:  "
                            "mic=-1, speaker=-1"));
}

TEST_F(VoipEngineDevicesTest, ARefusedGainOrVolumeIsNotCarriedIntoTheNextDeviceChange) {
  StartCall();
  // The count of 1 refuses one call, after which the session accepts gains again. The engine must
  // hold on to 30 when 500 is refused, since repeating 500 would make the next device change fail
  // for a reason unrelated to devices.
  media_->Fail("SetMicGain", MediaCallLog::Failure::Session, 1, "Gain percent out of range");
  EXPECT_THROW(engine_->SetMicGain(500), norv::ExceptionBase<VoipEngineRtp::RtpSession>);
  media_->Fail("SetSpeakerVolume", MediaCallLog::Failure::Session, 1, "Volume percent out of range");
  EXPECT_THROW(engine_->SetSpeakerVolume(300), norv::ExceptionBase<VoipEngineRtp::RtpSession>);
  // Drops the refused calls from the log, so that the comparison below covers the device change
  // alone.
  media_->Clear();
  // The device change re-applies the last values the session took.
  EXPECT_NO_THROW(engine_->SetActiveDevices(2, 1));
  EXPECT_EQ((Calls{"SetInputDevice(2)", "SetMicGain(30)", "SetOutputDevice(1)", "SetSpeakerVolume(70)", "MuteMic(0)"}),
            Changes(*media_, "s1"));
}

TEST_F(VoipEngineDevicesTest, ARefusedDeviceIsTheCallersError) {
  StartCall();
  media_->Fail("SetInputDevice", MediaCallLog::Failure::Session, 1, "Failed to change mic device to #");
  EXPECT_THROW(engine_->SetActiveDevices(1, -1), norv::ExceptionBase<VoipEngineRtp::RtpSession>);
  // Again one refusal, used up by SetSpeaker. The following SetActiveDevices(-1, -1) succeeds and
  // serves to bring the engine's record into the log.
  media_->Fail("SetOutputDevice", MediaCallLog::Failure::Session, 1);
  EXPECT_THROW(engine_->SetSpeaker(1), norv::ExceptionBase<VoipEngineRtp::RtpSession>);
  // The refused speaker is not taken as the current one.
  engine_->SetActiveDevices(-1, -1);
  // The microphone 1 comes from the refused SetActiveDevices, which had already noted its choice.
  // The speaker stays -1 because SetSpeaker notes a device only once the session has taken it.
  EXPECT_TRUE(log_.Contains("Old settings were:  mic=1, speaker=-1")) << log_.Dump();
}

TEST_F(VoipEngineDevicesTest, PlaybackGoesToTheSessionAndItsRefusalStopsThere) {
  // There is no call here, so the playback goes to the engine's probing session, which the log
  // also names s1. The flags appear in the recorded call as 1 and 0.
  engine_->SetPlaybackPath("/tmp/a.wav", true, false, 7, 0.5f);
  EXPECT_EQ(Calls{"SetPlaybackPath(/tmp/a.wav, 1, 0, 7, 0.5)"}, Changes(*media_, "s1"));
  media_->Fail("SetPlaybackPath", MediaCallLog::Failure::Session);
  // Unlike a refused device, a refused playback does not reach the caller. It ends as a warning
  // that carries the session's own text.
  EXPECT_NO_THROW(engine_->SetPlaybackPath("/tmp/b.wav", false, true, 1, 1.0f));
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetPlaybackPath: Caught exception from SetPlaybackPath: "
                            "SetPlaybackPath path /tmp/b.wav",
                            norv::log::WARN));
  // An engine that never started has no session to play into.
  auto idle = std::make_shared<VoipEngine>();
  EXPECT_NO_THROW(idle->SetPlaybackPath("/tmp/c.wav", false, false, 1, 1.0f));
  EXPECT_TRUE(log_.Contains(
      "norv::impl::VoipEngine::SetPlaybackPath: VoipEngine::SetPlaybackPath /tmp/c.wav failed. No RtpSession  ",
      norv::log::WARN));
}

// An id is looked up among the devices of the event's own direction: "out-b" as a speaker gives
// handle 1, while "out-a" as a microphone is unknown. An unknown id changes nothing but is still
// reported, with handle -1 and an empty name. A device the session refuses is tried once and not
// reported.
TEST_F(VoipEngineDevicesTest, ADeviceEventSwitchesTheCallAndTellsTheCallsObserver) {
  const struct {
    const char* what;
    DevEventHandler::DeviceChangeType type;
    std::string id;
    const char* refused;
    Calls changes;
    std::vector<Device> reports;
  } cases[] = {
      {"microphone", MIC, "in-c", nullptr, {"SetInputDevice(2)"}, {{2, "Mic C", "in-c", 1, 2}}},
      {"speaker", SPK, "out-b", nullptr, {"SetOutputDevice(1)"}, {{1, "Speaker B", "out-b", 2, 2}}},
      {"unknown microphone", MIC, "nowhere", nullptr, {}, {{-1, "", "nowhere", 1, 2}}},
      {"a speaker's id as a microphone", MIC, "out-a", nullptr, {}, {{-1, "", "out-a", 1, 2}}},
      {"refused speaker", SPK, "out-b", "SetOutputDevice", {"SetOutputDevice(1)"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before StartCall, which hands the current callObserver_ to the new call. A fresh
    // observer keeps the reports of earlier cases out of the count.
    callObserver_ = std::make_shared<RecordingObserver>();
    StartCall();
    Listen();
    if (c.refused) media_->Fail(c.refused, MediaCallLog::Failure::Session, 1);
    Fire(c.type, c.id);
    // The event is handled by a task on the manager's thread, so the calls and reports can be
    // compared only after the queue has run.
    ASSERT_TRUE(Drain());
    EXPECT_EQ(c.changes, Changes(*media_, "s1"));
    const auto reports = callObserver_->Devices();
    ASSERT_EQ(c.reports.size(), reports.size());
    for (size_t i = 0; i < reports.size(); ++i) EXPECT_TRUE(SameDevice(c.reports[i], reports[i])) << Show(reports[i]);
  }
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::_OnDeviceChanged: Failed to change speaker device to 1",
                            norv::log::WARN));
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::OnDeviceChanged: Event type 1; device is out-b", norv::log::DEBUG));
  EXPECT_TRUE(
      log_.Contains("norv::impl::VoipEngine::_OnDeviceChanged: Event type 0; device is in-c", norv::log::NOTICE));
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetMic: Setting mic to device id 2", norv::log::NOTICE));
}

// The user chose no microphone: a microphone plugged in is told, but does
// not silently end that choice (the peer was offered receive-only, and the
// next start of sending would send it the new microphone).
TEST_F(VoipEngineDevicesTest, AMicrophoneEventKeepsACallWithoutMicrophoneWithoutOne) {
  StartCall(-9);
  Listen();
  Fire(MIC, "in-b");
  Fire(SPK, "out-b");
  ASSERT_TRUE(Drain());
  // The speaker event in the same call still takes effect, so it is the microphone choice alone
  // that is held back, not event handling as a whole.
  EXPECT_EQ(Calls{"SetOutputDevice(1)"}, Changes(*media_, "s1"));
  // Asks the session itself, since a missing SetInputDevice in the log would not show which mode
  // it is in.
  EXPECT_TRUE(engine_->GetSomeRtpDevice()->IsReceiveOnly());
  const auto reports = callObserver_->Devices();
  ASSERT_EQ(2u, reports.size());
  EXPECT_TRUE(SameDevice({1, "Mic B", "in-b", 1, 2}, reports[0])) << Show(reports[0]);
  EXPECT_TRUE(SameDevice({1, "Speaker B", "out-b", 2, 2}, reports[1])) << Show(reports[1]);
}

TEST_F(VoipEngineDevicesTest, AThrowingObserverStopsAtTheEngine) {
  const struct {
    RecordingObserver::Throw throws;
    const char* logged;
  } cases[] = {
      {RecordingObserver::Throw::Standard,
       "norv::impl::VoipEngine::_OnDeviceChanged: Caught exception from OnDeviceChanges: observer failed"},
      {RecordingObserver::Throw::Other, "norv::impl::VoipEngine::_OnDeviceChanged: ***Caught UNKNOWN exception from "
                                        "OnDeviceChanges!"},
  };
  for (const auto& c : cases) {
    callObserver_ = std::make_shared<RecordingObserver>();
    callObserver_->throws = c.throws;
    StartCall();
    Listen();
    Fire(SPK, "out-a");
    // The exception is thrown on the manager's thread. That a later task still runs shows that it
    // did not escape and take the thread down.
    ASSERT_TRUE(Drain());
    EXPECT_EQ(1u, callObserver_->Devices().size());
    EXPECT_TRUE(log_.Contains(c.logged, norv::log::ERROR)) << log_.Dump();
  }
}

TEST_F(VoipEngineDevicesTest, EventsWithoutACallOrWhileShuttingDownChangeAndTellNothing) {
  // No call.
  Listen();
  Fire(MIC, "in-b");
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Calls{}, Changes(*media_, "s1"));

  // The call ends while an event waits on the task thread.
  StartCall();
  engine_->Shutdown();
  EXPECT_TRUE(engine_->scripted.expired()) << "the listener outlives the engine's shutdown";
  // Shutdown has dropped the listener, so Fire cannot be used. Both entry points are called
  // directly: the one the listener calls, and the one that does the work on the task thread. Each
  // must refuse by itself, because a shutdown may fall between the two.
  engine_->OnDeviceChanged(MIC, "in-b");
  engine_->_OnDeviceChanged(SPK, "out-b");
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Calls{}, Changes(*media_, "s1"));
  EXPECT_TRUE(callObserver_->Devices().empty());
  // One line for each of the two direct calls.
  EXPECT_EQ(2, log_.Count("We are shutting down. Ignoring this event.", norv::log::DEBUG));
}

TEST_F(VoipEngineDevicesTest, TheListenerLivesFromItsInstallationToTheHangUp) {
  StartCall();
  Listen();
  // A copy of the weak reference, needed because the next Listen points engine_->scripted at the
  // new listener.
  std::weak_ptr<ScriptedDevEventHandler> first = engine_->scripted;
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetDeviceChangeNotifications: Setting device notification "
                            "callback",
                            norv::log::DEBUG));
  // A new one replaces it.
  Listen();
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(engine_->scripted.expired());
  engine_->Hangup(200, "done");
  EXPECT_TRUE(engine_->scripted.expired());

  // One that cannot be made leaves the engine without events, nothing more.
  engine_->listener = DeviceEngine::Listener::Failing;
  Listen();
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::SetDeviceChangeNotifications: Failed to set device "
                            "notification handler: Failed to initialize device change notification callback",
                            norv::log::WARN));
}

// Candidates are tried in list order. In the first case "Gone" has handle -1 and is passed over, 3
// is refused, and 4 is taken and reported with status 1. When the list is empty or every candidate
// is refused, nothing is reported and the call is hung up with code 1000 and a reason naming the
// lost device.
TEST_F(VoipEngineDevicesTest, ALostDeviceIsReplacedByTheFirstThatCanBeSetElseTheCallEnds) {
  const struct {
    const char* what;
    bool microphone;
    VoipEngineRtp::DeviceList devices;
    int refusals;
    Calls changes;
    std::vector<Device> reports;
    Calls hangups;
  } cases[] = {
      {"microphone, the first refused",
       true,
       {{-1, "Gone", "gone"}, {3, "Mic D", "in-d"}, {4, "Mic E", "in-e"}},
       1,
       {"SetInputDevice(3)", "SetInputDevice(4)"},
       {{4, "Mic E", "in-e", 1, 1}},
       {}},
      {"speaker, the first taken",
       false,
       {{5, "Speaker F", "out-f"}, {6, "Speaker G", "out-g"}},
       0,
       {"SetOutputDevice(5)"},
       {{5, "Speaker F", "out-f", 2, 1}},
       {}},
      {"no speaker left", false, {}, 0, {}, {}, {"1000 Fatal audio error (Lost Speaker)"}},
      {"every microphone refused",
       true,
       {{3, "Mic D", "in-d"}, {4, "Mic E", "in-e"}},
       2,
       {"SetInputDevice(3)", "SetInputDevice(4)"},
       {},
       {"1000 Fatal audio error (Lost Microphone)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto observer = std::make_shared<RecordingObserver>();
    // The reports are read from the observer set on the engine here, not from the one StartCall
    // gives to the call.
    engine_->SetCallQualityObserver(observer);
    // Only the lost direction gets devices, so an election that searched the wrong list would find
    // nothing.
    media_->SetDevices(c.microphone ? c.devices : VoipEngineRtp::DeviceList{},
                       c.microphone ? VoipEngineRtp::DeviceList{} : c.devices);
    StartCall();
    if (c.refusals > 0) {
      // Comes after StartCall, whose own SetInputDevice would otherwise run into the first
      // refusal.
      media_->Fail(c.microphone ? "SetInputDevice" : "SetOutputDevice", MediaCallLog::Failure::Session, c.refusals);
    }
    if (c.microphone) {
      engine_->OnMicUnplugged();
    } else {
      engine_->OnSpeakerUnplugged();
    }
    ASSERT_TRUE(Drain());
    EXPECT_EQ(c.changes, Changes(*media_, "s1"));
    const auto reports = observer->Devices();
    ASSERT_EQ(c.reports.size(), reports.size());
    for (size_t i = 0; i < reports.size(); ++i) EXPECT_TRUE(SameDevice(c.reports[i], reports[i])) << Show(reports[i]);
    EXPECT_EQ(c.hangups, call_->Hangups());
  }
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::OnMicUnplugged: Mic is unplugged. Will try to elect a new one",
                            norv::log::NOTICE));
  EXPECT_TRUE(log_.Contains(
      "norv::impl::VoipEngine::OnSpeakerUnplugged: Speakeer is unplugged. Will try to elect a new one",
      norv::log::NOTICE));
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::OnMicUnplugged: Failed to change mic device to 3",
                            norv::log::WARN));
}

TEST_F(VoipEngineDevicesTest, ALossAfterTheCallEndedElectsNothingAndEndsNothing) {
  auto observer = std::make_shared<RecordingObserver>();
  engine_->SetCallQualityObserver(observer);
  engine_->OnMicUnplugged();
  // Without any devices this loss would end a running call, as the table above shows. Here there
  // is no call to end.
  media_->SetDevices({}, {});
  engine_->OnSpeakerUnplugged();
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Calls{}, Changes(*media_, "s1"));
  EXPECT_TRUE(observer->Devices().empty());
}

// The media engine's report of a lost microphone reaches the election.
TEST_F(VoipEngineDevicesTest, TheMediaEnginesDeviceLossStartsTheElection) {
  // Gives the media engine a null audio device, so that creating RtpImpl does not depend on sound
  // hardware.
  norv::voice::SetAudioDeviceFactoryForTesting([] { return std::make_unique<norv::voice::NullAudioDevice>(); });
  auto observer = std::make_shared<RecordingObserver>();
  engine_->SetCallQualityObserver(observer);
  StartCall();
  {
    auto rtp = norv::impl::RtpImpl::Create(std::static_pointer_cast<norv::SsVoip>(engine_));
    rtp->CallbackOnError(-1, 10020);
  }
  // Waits for the report itself. By the time it is in, the first microphone of the fixture's list,
  // handle 0, has been set and can be compared.
  ASSERT_TRUE(observer->WaitFor(1));
  EXPECT_TRUE(SameDevice({0, "Mic A", "in-a", 1, 1}, observer->Devices().front())) << Show(observer->Devices().front());
  EXPECT_EQ(Calls{"SetInputDevice(0)"}, Changes(*media_, "s1"));
  norv::voice::SetAudioDeviceFactoryForTesting({});
}

// A sink appearing on the sound server moves the call's playout to it.
TEST_F(VoipEngineDevicesTest, ANewSinkOnTheSoundServerBecomesTheCallsSpeaker) {
  testsupport::PulseAudioServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  // The coming sink is already listed as handle 1, because the event brings only its id,
  // "devtest_sink", and the engine needs a handle to switch to. The id must match the sink_name
  // given to the sound server below.
  media_->SetDevices({{0, "Mic A", "in-a"}}, {{0, "Speaker A", "out-a"}, {1, "Null", "devtest_sink"}});
  engine_->listener = DeviceEngine::Listener::Real;
  StartCall();
  Listen();
  // Loaded after Listen, so the sink appears as a change and not as part of what was there at the
  // start.
  ASSERT_EQ(0, server.Pactl({"load-module", "module-null-sink", "sink_name=devtest_sink"}));
  ASSERT_TRUE(callObserver_->WaitFor(1)) << log_.Dump();
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(SameDevice({1, "Null", "devtest_sink", 2, 2}, callObserver_->Devices().front()))
      << Show(callObserver_->Devices().front());
  EXPECT_EQ(Calls{"SetOutputDevice(1)"}, Changes(*media_, "s1"));
  // The hang-up stops the listening before the server goes.
  engine_->Hangup(200, "done");
}

// A real call to sipp: the engine's device choice as the peer sees it.
class VoipEngineMicModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is shared by the whole process, so it is saved here and written back at
    // the end of TearDown. Without that, the cleared servers and codecs and the loopback address
    // would carry over into other tests.
    saved_ = norv::impl::VoipEngineConfig::Instance().Snapshot();
    norv::impl::VoipEngineConfig::Instance().Update([](norv::impl::VoipEngineSettings& f) {
      f.stun_servers_.clear();
      f.codecs_.clear();
      f.sip_local_ip_addr_ = "127.0.0.1";
    });
    testsupport::RecordingRtpEngine::Install(media_);
    sip_ = norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter_);
  }
  void TearDown() override {
    // The engine goes first, as it may still hold a session of the SIP side. The wait then covers
    // the end of the SIP side, and the recorder and the configuration are put back when nothing
    // uses them any more.
    engine_->Shutdown();
    engine_.reset();
    sip_->Shutdown();
    EXPECT_TRUE(testsupport::FinishesInTime([waiter = waiter_] { waiter->Wait(); }));
    sip_.reset();
    testsupport::RecordingRtpEngine::Uninstall();
    norv::impl::VoipEngineConfig::Instance().Update([this](norv::impl::VoipEngineSettings& f) { f = saved_; });
  }

  // A call to sipp playing the scenario, answered and handed to the engine;
  // sipp_ gets sipp's exit status: 0 when its scenario ran through with
  // every check.
  std::shared_ptr<norv::impl::SipSession> CallSipp(const std::string& scenario) {
    const auto port = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
    // Runs beside the test, which plays the other end of the call. The options limit sipp to one
    // call over TCP and turn its timeout into an error, so a scenario that stalls cannot pass as a
    // success. The returned future blocks on destruction until the program has ended, even when a
    // test stops early.
    sipp_ = std::async(std::launch::async, [this, port, scenario] {
      return testsupport::RunProgramWithin(
          {"sipp", "-sf", std::string(NORV_SIPP_SCENARIOS) + "/" + scenario, "-i", "127.0.0.1", "-p",
           std::to_string(port), "-t", "t1", "-m", "1", "-nostdin", "-trace_msg", "-message_file",
           dir_.File("messages.log"), "-timeout", "50s", "-timeout_error"},
          kHangLimit);
    });
    // The call goes out over TCP and would be refused if it started before sipp listens. A null
    // result, here or when the call is not answered, is left for the caller to assert on.
    if (!Eventually([&] { return testsupport::IsListening(port); })) return nullptr;
    const std::string target = "sip:room@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
    std::shared_ptr<norv::impl::SipSession> session = sip_->CreateSipSession(target, false);
    session->Call(target, {});
    if (!Eventually([&] { return session->IsActive(); })) return nullptr;
    // The engine gets the session once it is active, so a device choice finds an established
    // dialog in which it can send a re-INVITE.
    engine_->SetCallSession(session);
    return session;
  }

  norv::impl::VoipEngineSettings saved_;
  std::future<int> sipp_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  std::shared_ptr<MediaCallLog> media_ = std::make_shared<MediaCallLog>();
  std::shared_ptr<norv::impl::Waiter> waiter_ = std::make_shared<norv::impl::Waiter>(false);
  std::shared_ptr<norv::impl::VoipEngineSip> sip_;
  std::shared_ptr<DeviceEngine> engine_ = std::make_shared<DeviceEngine>();
};

TEST_F(VoipEngineMicModeTest, ThePeerIsOfferedReceiveOnlyWithoutAMicrophoneAndBothWaysWithOne) {
  std::shared_ptr<norv::impl::SipSession> session = CallSipp("mic_modes.xml");
  ASSERT_TRUE(session) << log_.Dump();

  engine_->SetActiveDevices(-9, -1);
  // Each re-INVITE has to finish before the next choice, so that sipp sees two separate offers:
  // first receive-only, then both ways.
  ASSERT_TRUE(Eventually([&] { return !session->IsInvitePending(); }));
  engine_->SetActiveDevices(0, -1);
  ASSERT_TRUE(Eventually([&] { return !session->IsInvitePending(); }));
  // Another microphone: the peer hears of nothing; a re-INVITE now would
  // reach sipp where it waits for the BYE.
  engine_->SetActiveDevices(1, -1);
  EXPECT_FALSE(session->IsInvitePending());
  session.reset();
  // Ends the call, which gives sipp the BYE its scenario waits for. Asking for the exit status
  // before this would block until sipp times out.
  engine_->Shutdown();
  EXPECT_EQ(0, sipp_.get()) << testsupport::ReadFile(dir_.File("messages.log"));
}

// The user takes the microphone away and gives it back before the peer has
// answered the first re-INVITE: the peer must end up offered both ways.
TEST_F(VoipEngineMicModeTest, AMicrophoneBackDuringTheReinviteIsOfferedOnceThatOneEnds) {
  std::shared_ptr<norv::impl::SipSession> session = CallSipp("mic_toggle.xml");
  ASSERT_TRUE(session) << log_.Dump();

  engine_->SetActiveDevices(-9, -1);
  // Proves that the overlap really happens: with the first re-INVITE already answered, the test
  // would just repeat the one above.
  ASSERT_TRUE(session->IsInvitePending());
  // SIP does not allow a second INVITE in a dialog while one is in progress, so this choice has to
  // be kept and offered after the first has ended.
  engine_->SetActiveDevices(0, -1);
  // The call's INVITE and both re-INVITEs answered; sipp checks the offers.
  EXPECT_TRUE(Eventually([&] { return log_.Count("[Local] Invite: status= 200") >= 3; })) << log_.Dump();
  session.reset();
  engine_->Shutdown();
  EXPECT_EQ(0, sipp_.get()) << testsupport::ReadFile(dir_.File("messages.log"));
}

}  // namespace
