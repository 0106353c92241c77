// The engine's life, its sub-interfaces' references, channels, LastError,
// the device's steps and the trace.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "support/BoundedWait.h"
#include "support/ChildExit.h"
#include "support/ResourceLimits.h"
#include "support/TempDir.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/PacedAudioDevice.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoEHardware.h"

namespace voicetest {
namespace {

// Drives the engine through its public interfaces and looks at what leaves it: packets in the
// fixture's transport, error codes at an Observer, lines in a RecordingTrace. Time moves when a
// test advances the fixture's clock, so packet and frame counts are exact; one test uses the real
// clock in a child process. Tests that need a special device call TearDown and then SetUpEngine
// with a factory for it. The trace callback and filter are static settings of VoiceEngine, so
// tests that change them put them back before they end.
class RecordingTrace : public webrtc::TraceCallback {
 public:
  void Print(webrtc::TraceLevel level, const char* message, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Takes the text by its given length and copies it, so a line stays valid after the callback
    // returns.
    lines.emplace_back(level, std::string(message, static_cast<size_t>(length)));
  }
  std::mutex mutex;
  std::vector<std::pair<webrtc::TraceLevel, std::string>> lines;
};

// Keeps the pairs in order of arrival, so a test can check both which errors came and in what
// sequence. Loss of a device is reported with channel -1.
class Observer : public webrtc::VoiceEngineObserver {
 public:
  void CallbackOnError(int channel, int code) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(channel, code);
  }
  std::mutex mutex;
  std::vector<std::pair<int, int>> errors;
};

TEST(VoiceEngineLifecycle, ReferencesAreCountedAndDeleteWaitsForTheirRelease) {
  webrtc::VoiceEngine* engine = webrtc::VoiceEngine::Create();
  ASSERT_NE(nullptr, engine);
  webrtc::VoEBase* base1 = webrtc::VoEBase::GetInterface(engine);
  webrtc::VoEBase* base2 = webrtc::VoEBase::GetInterface(engine);
  webrtc::VoECodec* codec = webrtc::VoECodec::GetInterface(engine);
  // Asking twice gives the same object with a count of 2, so the releases below answer 1, then 0,
  // then -1.
  EXPECT_EQ(base1, base2);
  EXPECT_EQ(nullptr, webrtc::VoEBase::GetInterface(nullptr));
  // A refused Delete leaves the engine and its interfaces working, which is why they can still be
  // used in the lines that follow.
  EXPECT_FALSE(webrtc::VoiceEngine::Delete(engine));
  EXPECT_EQ(1, base1->Release());
  EXPECT_EQ(0, base2->Release());
  EXPECT_EQ(-1, base2->Release()) << "a release beyond the count";
  EXPECT_FALSE(webrtc::VoiceEngine::Delete(engine)) << "the codec interface is still held";
  EXPECT_EQ(0, codec->Release());
  EXPECT_TRUE(webrtc::VoiceEngine::Delete(engine));
  // Delete takes the pointer by reference and clears it on success; the refusals above left it
  // set.
  EXPECT_EQ(nullptr, engine);
}

class VoiceEngineTest : public EngineFixture {};

TEST_F(VoiceEngineTest, InitTerminateObserverAndVersion) {
  EXPECT_EQ(0, base->Init()) << "a second Init changes nothing";
  Observer observer;
  EXPECT_EQ(0, base->RegisterVoiceEngineObserver(observer));
  // A second registration is refused even for the same observer, and the first stays in force, as
  // the successful deregistration below shows.
  EXPECT_EQ(-1, base->RegisterVoiceEngineObserver(observer));
  EXPECT_EQ(webrtc::kVoEAlreadyRegistered, base->LastError());
  EXPECT_EQ(0, base->DeRegisterVoiceEngineObserver());
  EXPECT_EQ(-1, base->DeRegisterVoiceEngineObserver());
  char version[1024];
  // Filled with 'x' so that a version written without its terminating zero would drag extra
  // characters into the comparison.
  std::memset(version, 'x', sizeof version);
  EXPECT_EQ(0, base->GetVersion(version));
  EXPECT_EQ(std::string("Norv VoiceEngine 1.0.0 (PCMU, PCMA, G722, opus, CN, telephone-event)"), version);
  EXPECT_EQ(0, base->Terminate());
  // The interface pointers survive Terminate: calls that need a running engine fail with their own
  // code until Init is called again.
  EXPECT_EQ(-1, base->CreateChannel());
  EXPECT_EQ(webrtc::kVoENotInitialized, base->LastError());
  EXPECT_EQ(0, base->Init());
  EXPECT_GE(base->CreateChannel(), 0);
}

// An engine on the real clock, made in the test's own child process.
class VoiceEngineRealClockTest : public EngineFixture {
 protected:
  // Left empty so that the fixture builds no engine here; the child sets up its own with the real
  // clock.
  void SetUp() override {}
};

// Without memory for the clock's thread Init fails and leaves the engine
// uninitialised: the next Init, with memory back, starts the clock, and a
// sending channel's packets go out.
TEST_F(VoiceEngineRealClockTest, NoThreadForTheClockFailsInitAndTheNextInitRuns) {
  // The child is started as a fresh process, so its memory limit and its threads stay apart from
  // the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first Init runs in a scope of its own so that the limit is gone before its result is
  // judged. Real time passes here, so the test polls until three packets have gone out instead of
  // advancing a clock. Turning VAD off is part of the setup that must succeed.
  EXPECT_EXIT(
      {
        const auto fail = [](const char* why) {
          // The expected stderr pattern is empty and matches anything, so the exit code alone
          // decides; the text is there for whoever reads a failure.
          std::fprintf(stderr, "%s\n", why);
          testsupport::ChildExit(1);
        };
        norv::voice::SetAudioDeviceFactoryForTesting(
            [] { return std::make_unique<norv::voice::NullAudioDevice>(); });
        engine = webrtc::VoiceEngine::Create();
        base = webrtc::VoEBase::GetInterface(engine);
        network = webrtc::VoENetwork::GetInterface(engine);
        codec = webrtc::VoECodec::GetInterface(engine);
        int initialized = 0;
        {
          testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
          initialized = base->Init();
        }
        if (initialized != -1 || base->LastError() != webrtc::kVoEAudioDeviceError) fail("Init did not fail");
        if (base->CreateChannel() != -1) fail("a channel of an engine that is not initialised");
        if (base->Init() != 0) fail("no Init with memory back");
        const int ch = SendingChannel(0);
        if (ch < 0 || codec->SetVADStatus(ch, false) != 0) fail("no sending channel");
        if (!testsupport::Eventually([this] { return transport.rtp().size() >= 3; })) fail("nothing sent");
        testsupport::ChildExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VoiceEngineTest, ExternalModulesAreRefused) {
  // Any non-null pointer will do, but this one is no AudioDeviceModule at all, so Init has to
  // refuse it without calling anything through it.
  auto* fake = reinterpret_cast<webrtc::AudioDeviceModule*>(this);
  EXPECT_EQ(-1, base->Init(fake));
  EXPECT_EQ(webrtc::kVoENotSupported, base->LastError());
}

TEST_F(VoiceEngineTest, ChannelsHaveDistinctIdsAndUnknownOnesFail) {
  // A set drops duplicates, so five entries prove five different ids. A single failed call would
  // still add -1 as an entry, hence the separate check for it.
  std::set<int> ids;
  for (int i = 0; i < 5; ++i) ids.insert(base->CreateChannel());
  EXPECT_EQ(5u, ids.size());
  EXPECT_EQ(0u, ids.count(-1));
  const int ch = *ids.begin();
  EXPECT_EQ(0, base->DeleteChannel(ch));
  // A deleted id counts as unknown from then on, so a second delete fails like one for an id that
  // was never given out.
  EXPECT_EQ(-1, base->DeleteChannel(ch));
  EXPECT_EQ(webrtc::kVoEChannelNotValid, base->LastError());
  EXPECT_EQ(-1, base->DeleteChannel(12345));
}

// Runs a table of calls that must fail and checks both the -1 and the code left in LastError. A
// new row needs a name, the call and its code.
TEST_F(VoiceEngineTest, EveryFailingCallSetsLastError) {
  const int ch = base->CreateChannel();
  webrtc::CodecInst inst{};
  webrtc::CallStatistics stats;
  unsigned int a = 0, b = 0;
  // One byte is too short for any RTP or RTCP header, so both packet rows are refused as bad
  // packets.
  const uint8_t byte = 0;
  struct Row {
    const char* name;
    std::function<int()> call;
    int error;
  };
  // The lambdas capture by reference and run in the loop below, so what they use has to be
  // declared before the table. Several rows sit right at a limit: GetCodec accepts 0 to
  // NumOfCodecs() - 1, so both -1 and NumOfCodecs() fail, and payload type 95 lies just under
  // RTP's dynamic range of 96 to 127. The row for an event while not sending relies on ch never
  // being started for sending.
  const std::vector<Row> rows = {
      {"StartSend unknown", [&] { return base->StartSend(99); }, webrtc::kVoEChannelNotValid},
      {"StopReceive unknown", [&] { return base->StopReceive(99); }, webrtc::kVoEChannelNotValid},
      {"StartPlayout unknown", [&] { return base->StartPlayout(99); }, webrtc::kVoEChannelNotValid},
      {"GetCodec -1", [&] { return codec->GetCodec(-1, inst); }, webrtc::kVoEInvalidArgument},
      {"GetCodec past end", [&] { return codec->GetCodec(codec->NumOfCodecs(), inst); }, webrtc::kVoEInvalidArgument},
      {"GetRecCodec before any packet", [&] { return codec->GetRecCodec(ch, inst); }, webrtc::kVoECodecNotSupported},
      {"SetVADStatus on", [&] { return codec->SetVADStatus(ch, true); }, webrtc::kVoENotSupported},
      {"DeRegister without transport", [&] { return network->DeRegisterExternalTransport(ch); },
       webrtc::kVoETransportMissing},
      {"RTP of one byte", [&] { return network->ReceivedRTPPacket(ch, &byte, 1); }, webrtc::kVoEBadPacket},
      {"RTCP of one byte", [&] { return network->ReceivedRTCPPacket(ch, &byte, 1); }, webrtc::kVoEBadPacket},
      {"statistics unknown", [&] { return rtcp->GetRTCPStatistics(99, stats); }, webrtc::kVoEChannelNotValid},
      {"dropped unknown", [&] { return rtcp->GetDroppedPackets(99, a, b); }, webrtc::kVoEChannelNotValid},
      {"event 17", [&] { return dtmf->SendTelephoneEvent(ch, 17); }, webrtc::kVoEInvalidArgument},
      {"event -1", [&] { return dtmf->SendTelephoneEvent(ch, -1); }, webrtc::kVoEInvalidArgument},
      {"event while not sending", [&] { return dtmf->SendTelephoneEvent(ch, 1); }, webrtc::kVoENotSending},
      {"event in band", [&] { return dtmf->SendTelephoneEvent(ch, 1, false); }, webrtc::kVoENotSupported},
      {"event payload type 95", [&] { return dtmf->SetSendTelephoneEventPayloadType(ch, 95); },
       webrtc::kVoEInvalidArgument},
      {"dead-or-alive period 0", [&] { return network->SetPeriodicDeadOrAliveStatus(ch, true, 0); },
       webrtc::kVoEInvalidArgument},
  };
  for (const Row& row : rows) {
    // Puts the row's name into any failure message; the assertions are the same lines for every
    // row and would not tell which one failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, base->StartReceive(ch));  // resets nothing, succeeds
    EXPECT_EQ(-1, row.call());
    EXPECT_EQ(row.error, base->LastError());
  }
}

TEST_F(VoiceEngineTest, SendCodecIsSetAndReadBackAndUnknownCodecsFail) {
  const int ch = base->CreateChannel();
  std::vector<int> types;
  for (int i = 0; i < codec->NumOfCodecs(); ++i) {
    webrtc::CodecInst inst{};
    ASSERT_EQ(0, codec->GetCodec(i, inst));
    // Recorded before the branch below, so the list also holds the entries that cannot be chosen
    // for sending.
    types.push_back(inst.pltype);
    // Comfort noise and telephone events are listed among the codecs but carry no speech of their
    // own, so SetSendCodec turns them down.
    if (std::string(inst.plname) == "CN" || std::string(inst.plname) == "telephone-event") {
      EXPECT_EQ(-1, codec->SetSendCodec(ch, inst)) << inst.plname;
      continue;
    }
    EXPECT_EQ(0, codec->SetSendCodec(ch, inst)) << inst.plname;
    // Starts zeroed, so matching values must have come from GetSendCodec.
    webrtc::CodecInst back{};
    EXPECT_EQ(0, codec->GetSendCodec(ch, back));
    EXPECT_EQ(inst.pltype, back.pltype);
    EXPECT_STREQ(inst.plname, back.plname);
  }
  // The list order is part of the check and agrees with the version text: PCMU 0, PCMA 8, G722 9,
  // opus 120, CN 13, telephone-event 101.
  EXPECT_EQ((std::vector<int>{0, 8, 9, 120, 13, 101}), types);
  webrtc::CodecInst bad{};
  codec->GetCodec(0, bad);
  // Entry 0 is PCMU, which runs at 8000 Hz. Changing nothing but the rate shows that the payload
  // type and name are not enough for a match.
  bad.plfreq = 16000;
  EXPECT_EQ(-1, codec->SetSendCodec(ch, bad));
  EXPECT_EQ(webrtc::kVoECodecNotSupported, base->LastError());
}

TEST_F(VoiceEngineTest, StartsAndStopsAreIdempotent) {
  const int ch = base->CreateChannel();
  // The second round shows that a full stop leaves the channel able to start again; the doubled
  // calls show that repeating a start or stop is no error.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(0, base->StartSend(ch));
    EXPECT_EQ(0, base->StartSend(ch));
    EXPECT_EQ(0, base->StartReceive(ch));
    EXPECT_EQ(0, base->StartReceive(ch));
    EXPECT_EQ(0, base->StartPlayout(ch));
    EXPECT_EQ(0, base->StartPlayout(ch));
    EXPECT_EQ(0, base->StopSend(ch));
    EXPECT_EQ(0, base->StopSend(ch));
    EXPECT_EQ(0, base->StopReceive(ch));
    EXPECT_EQ(0, base->StopReceive(ch));
    EXPECT_EQ(0, base->StopPlayout(ch));
    EXPECT_EQ(0, base->StopPlayout(ch));
  }
}

TEST_F(VoiceEngineTest, StartSendFailsWith10028WhenRecordingCannotStart) {
  // The device factory is handed over when the engine is set up, so another device needs the
  // fixture's engine taken down first.
  TearDown();
  SetUpEngine([] { return std::make_unique<norv::voice::FileAudioDevice>("/nonexistent/in.wav", ""); });
  const int ch = base->CreateChannel();
  // The missing input file does not disturb the setup or CreateChannel; it comes to light when
  // sending first needs the recording.
  EXPECT_EQ(-1, base->StartSend(ch));
  EXPECT_EQ(10028, base->LastError());
}

TEST_F(VoiceEngineTest, LostDevicesAreReportedToTheObserverOnce) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteTone(dir.File("in.wav"), 440, 1));
  TearDown();
  const std::string input = dir.File("in.wav");
  SetUpEngine([input] {
    auto device = std::make_unique<norv::voice::FileAudioDevice>(input, "");
    // Recording ends after 10 frames and playout after 30, so the two losses fall at different
    // times and their order can be checked.
    device->LoseCaptureAfter(10);
    device->LosePlayoutAfter(30);
    return device;
  });
  Observer observer;
  ASSERT_EQ(0, base->RegisterVoiceEngineObserver(observer));
  const int ch = SendingChannel(0);
  ASSERT_EQ(0, base->StartPlayout(ch));
  // 500 ms is 50 steps of 10 ms, well past both losses, so a loss reported again at each step
  // would show up as extra entries.
  clock->AdvanceMs(500);
  // Two 10 ms frames fill one packet, so 10 frames make 5.
  EXPECT_EQ(5u, transport.rtp().size()) << "ten frames, then nothing";
  // The recording's 10020 comes first because its loss at frame 10 precedes the playout's 10019 at
  // frame 30.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{-1, 10020}, {-1, 10019}}), observer.errors);
  // The observer is a local variable, so the engine has to let go of it before the test returns.
  base->DeRegisterVoiceEngineObserver();
}

// Both directions of a device the test can pull out; opened again, it
// works, as a device the user plugs back in and chooses.
class UnpluggableDevice : public norv::voice::PacedAudioDevice {
 public:
  UnpluggableDevice() : PacedAudioDevice("unpluggable") {}
  // Sets flags and nothing more. The engine notices at its next step, when Capture and Play answer
  // false.
  void Unplug() { captureGone_ = playoutGone_ = true; }
  int played() const { return played_; }

 protected:
  // Opening clears the loss, so the device works again only after the engine has really reopened
  // it, which is what choosing a device must bring about.
  bool OpenCapture() override {
    captureGone_ = false;
    return true;
  }
  // Delivers silence, which is enough to produce packets; the false answer is how a loss is
  // signalled.
  bool Capture(int16_t* frame) override {
    std::fill(frame, frame + kFrameSamples, 0);
    return !captureGone_;
  }
  bool OpenPlayout() override {
    playoutGone_ = false;
    return true;
  }
  bool Play(const int16_t*) override {
    if (playoutGone_) return false;
    // Counts accepted frames only, so the number stands still while the device is gone.
    ++played_;
    return true;
  }

 private:
  std::atomic<bool> captureGone_{false}, playoutGone_{false};
  std::atomic<int> played_{0};
};

TEST_F(VoiceEngineTest, ChoosingADeviceAfterItsLossRestartsTheChannelsSendingAndPlayout) {
  TearDown();
  // The engine owns the device; this pointer just watches it, and is valid for as long as the
  // engine keeps that device. The factory fills it in by reference while SetUpEngine runs.
  UnpluggableDevice* device = nullptr;
  SetUpEngine([&device] {
    auto made = std::make_unique<UnpluggableDevice>();
    device = made.get();
    return made;
  });
  ASSERT_NE(nullptr, device);
  webrtc::VoEHardware* hardware = webrtc::VoEHardware::GetInterface(engine);
  Observer observer;
  ASSERT_EQ(0, base->RegisterVoiceEngineObserver(observer));
  const int ch = SendingChannel(0);
  ASSERT_EQ(0, base->StartPlayout(ch));
  clock->AdvanceMs(100);
  ASSERT_GT(transport.rtp().size(), 0u);
  ASSERT_GT(device->played(), 0);

  device->Unplug();
  clock->AdvanceMs(100);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{-1, 10020}, {-1, 10019}}), observer.errors);
  // Taken after the loss has been reported, so the counts that follow are measured from a point
  // where both directions have stopped.
  const size_t sent = transport.rtp().size();
  const int played = device->played();
  clock->AdvanceMs(100);
  ASSERT_EQ(sent, transport.rtp().size()) << "nothing leaves while the device is gone";

  // What the VoIP engine does on the loss: it chooses a device again.
  EXPECT_EQ(0, hardware->SetRecordingDevice(0));
  // Recording and playout are chosen separately, and each choice reopens its own direction. The
  // channel is not started again by the test: its earlier StartSend and StartPlayout must still
  // hold.
  EXPECT_EQ(0, hardware->SetPlayoutDevice(0));
  clock->AdvanceMs(100);
  // 100 ms gives ten frames, or five packets at full pace; asking for 4 leaves room for a packet
  // not yet complete at the restart. The 9 of 10 played frames below allow for one in the same
  // way.
  EXPECT_GE(transport.rtp().size(), sent + 4) << "the channel sends again";
  EXPECT_GE(device->played(), played + 9) << "and plays out again";
  base->DeRegisterVoiceEngineObserver();
  // A reference still held would make the engine's Delete answer false when the fixture takes it
  // down.
  hardware->Release();
}

// A microphone whose deliveries the test makes, noting the clock's time at
// each of the engine's steps.
class SteppedDevice : public norv::voice::PacedAudioDevice {
 public:
  // Keeps a reference to the clock, so the clock has to outlive the device.
  explicit SteppedDevice(norv::voice::VoiceClock& clock) : PacedAudioDevice("stepped"), clock_(clock) {}
  // Lets the test announce a delivery at a moment of its choosing, as a real microphone would do
  // from its own callback.
  void Deliver() { CaptureDelivered(); }
  std::vector<int64_t> stepsMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 protected:
  bool OpenCapture() override { return true; }
  bool Capture(int16_t* frame) override {
    std::fill(frame, frame + kFrameSamples, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole milliseconds of the engine's clock: a step at 36000 microseconds is noted as 36.
    steps_.push_back(clock_.NowUs() / 1000);
    return true;
  }
  bool OpenPlayout() override { return true; }
  bool Play(const int16_t*) override { return true; }

 private:
  norv::voice::VoiceClock& clock_;
  std::mutex mutex_;
  std::vector<int64_t> steps_;
};

TEST_F(VoiceEngineTest, ACaptureDeliveryMovesTheStepsTwoMillisecondsAfterIt) {
  TearDown();
  SteppedDevice* device = nullptr;
  SetUpEngine([&device, this] {
    auto made = std::make_unique<SteppedDevice>(*clock);
    device = made.get();
    return made;
  });
  ASSERT_NE(nullptr, device);
  // Sending is what makes the engine capture, so without this channel no steps would be recorded.
  SendingChannel(0);
  // Moves to an absolute time in steps of 1 ms, so the calls below can name the clock times that
  // the expected list uses.
  const auto advanceTo = [this](int64_t ms) {
    while (clock->NowUs() < ms * 1000) clock->AdvanceMs(1);
  };
  advanceTo(34);
  device->Deliver();
  advanceTo(56);
  // Told only once the step at 56 ran, which may have taken it: the next
  // step comes a full step after that delivery.
  device->Deliver();
  advanceTo(80);
  // Steps run every 10 ms up to 30. The delivery at 34 moves the next one to 34 + 2 = 36, and 46
  // and 56 follow. The delivery at 56 comes after that step has run, so instead of 58 the next is
  // 56 + 2 + 10 = 68, then 78. The following one would be 88, past the end at 80.
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30, 36, 46, 56, 68, 78}), device->stepsMs());
}

TEST_F(VoiceEngineTest, TraceLinesCarryTheirLevelAndTheFilterPassesOnlyItsBits) {
  RecordingTrace trace;
  webrtc::VoiceEngine::SetTraceCallback(&trace);
  // The info bit is left out on purpose, so that the channels created below give lines which must
  // not arrive.
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceStateInfo | webrtc::kTraceWarning | webrtc::kTraceError |
                                      webrtc::kTraceCritical);
  const int ch = base->CreateChannel();
  EXPECT_EQ(-1, base->StartSend(77));  // an error line
  // Three bytes are fewer than the 12 of the fixed RTP header, so the packet is refused.
  const uint8_t shortPacket[3] = {0x80, 0, 0};
  network->ReceivedRTPPacket(ch, shortPacket, sizeof shortPacket);  // a warning, then an error
  base->CreateChannel();  // an info line, filtered out
  base->Terminate();  // a state line
  // The callback is taken off before the trace is read, so nothing is added meanwhile, and before
  // trace goes out of scope while the engine might still call it.
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  // Undoes the Terminate above, so the fixture gets back an initialised engine.
  base->Init();

  std::set<int> levels;
  for (const auto& [level, text] : trace.lines) {
    levels.insert(level);
    // The text begins 6 characters after the first ';' that follows the first ')'.
    const size_t paren = text.find(')');
    ASSERT_NE(std::string::npos, paren) << text;
    // The search starts at the parenthesis, so a semicolon earlier in the line's prefix is passed
    // over.
    const size_t semi = text.find(';', paren);
    ASSERT_NE(std::string::npos, semi) << text;
    // Together with the next check this fixes the layout: five spaces after the semicolon, then
    // text at once. at() throws if the line ends too early, where plain indexing would not report
    // it.
    EXPECT_NE(' ', text.at(semi + 6)) << text;
    EXPECT_EQ("     ", text.substr(semi + 1, 5)) << text;
  }
  // Compares the whole set, so a level that slipped through the filter fails as surely as a
  // missing one. Critical is let through as well, but nothing here causes such a line.
  EXPECT_EQ((std::set<int>{webrtc::kTraceStateInfo, webrtc::kTraceWarning, webrtc::kTraceError}), levels);
  bool sawStartSend = false;
  for (const auto& line : trace.lines)
    if (line.second.find("StartSend failed with error 8001") != std::string::npos) sawStartSend = true;
  EXPECT_TRUE(sawStartSend);
}

TEST_F(VoiceEngineTest, FilterWithoutABitSilencesItsLevel) {
  RecordingTrace trace;
  webrtc::VoiceEngine::SetTraceCallback(&trace);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceWarning);
  base->StartSend(77);  // error: filtered out
  const uint8_t shortPacket[3] = {0x80, 0, 0};
  // This one statement offers three lines: info for the new channel, then a warning and an error
  // for the short packet. With the failed StartSend before it that makes four, of which the filter
  // may pass just the warning.
  network->ReceivedRTPPacket(base->CreateChannel(), shortPacket, sizeof shortPacket);
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  ASSERT_EQ(1u, trace.lines.size());
  EXPECT_EQ(webrtc::kTraceWarning, trace.lines[0].first);

  // A new recorder, so the count below starts from zero.
  RecordingTrace info;
  webrtc::VoiceEngine::SetTraceCallback(&info);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceInfo);
  const int ch = base->CreateChannel();
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  ASSERT_EQ(1u, info.lines.size());
  EXPECT_EQ(webrtc::kTraceInfo, info.lines[0].first);
  const std::string& line = info.lines[0].second;
  // Compares everything from the start of the text to the end of the line, so a trailing newline
  // or other addition would fail too. For channel 2 the rest must read "created channel 2".
  EXPECT_EQ("created channel " + std::to_string(ch), line.substr(line.find(';', line.find(')')) + 6));
}

}  // namespace
}  // namespace voicetest
