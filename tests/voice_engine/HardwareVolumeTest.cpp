// The engine's devices, volumes, mute and speech levels, on the file and
// null devices and a manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>
#include <string>

#include "EngineFixture.h"
#include "support/TempDir.h"
#include "voice_engine/AlsaAudioDevice.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/MicStat.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/WavFileReader.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoEVolumeControl.h"

namespace {

using voicetest::EngineFixture;

// Drives the voice engine's device, volume, mute, level and audio-processing interfaces against
// file or null devices. A test picks its device by passing a factory to Start, which builds the
// engine and fetches the three interfaces. It then changes settings and advances the manual clock,
// which moves audio through the engine without real waiting. Results are read back through the
// interfaces, from the RTP packets the transport kept, from trace lines or from the WAV file the
// device wrote. TearDown releases the interfaces before the base fixture takes down the rest. The
// ALSA test at namespace scope uses its device directly, without an engine.
class HardwareVolumeTest : public EngineFixture {
 protected:
  // Left empty on purpose: the device factory differs from test to test, so the engine is built by
  // Start inside the test body.
  void SetUp() override {}
  // Must run before the test touches hardware, volume or apm, which are null until then. With no
  // argument an empty factory is passed on to the fixture.
  void Start(norv::voice::AudioDeviceFactory factory = {}) {
    SetUpEngine(std::move(factory));
    hardware = webrtc::VoEHardware::GetInterface(engine);
    volume = webrtc::VoEVolumeControl::GetInterface(engine);
    apm = webrtc::VoEAudioProcessing::GetInterface(engine);
  }
  // The null checks matter because a test may never call Start. The interfaces go before the base
  // teardown, since they were obtained from its engine.
  void TearDown() override {
    if (apm) apm->Release();
    if (volume) volume->Release();
    if (hardware) hardware->Release();
    EngineFixture::TearDown();
  }
  webrtc::VoEHardware* hardware = nullptr;
  webrtc::VoEVolumeControl* volume = nullptr;
  webrtc::VoEAudioProcessing* apm = nullptr;
  testsupport::TempDir dir;
};

TEST_F(HardwareVolumeTest, DevicesByIndexAndTheDefaultAtMinusOne) {
  Start();
  // Starting at -1 makes a call that returns 0 without writing the count fail the next check.
  int count = -1;
  ASSERT_EQ(0, hardware->GetNumOfRecordingDevices(count));
  EXPECT_EQ(1, count);
  ASSERT_EQ(0, hardware->GetNumOfPlayoutDevices(count));
  EXPECT_EQ(1, count);
  char name[128], guid[128];
  // Index 0 and the default index -1 must both resolve to the single device.
  for (int index : {0, -1}) {
    ASSERT_EQ(0, hardware->GetRecordingDeviceName(index, name, guid));
    EXPECT_STREQ("null", name);
    ASSERT_EQ(0, hardware->GetPlayoutDeviceName(index, name, guid));
    EXPECT_STREQ("null", guid);
    EXPECT_EQ(0, hardware->SetRecordingDevice(index));
    EXPECT_EQ(0, hardware->SetPlayoutDevice(index));
  }
}

// Runs a table of calls that must return -1 and leave a given error code behind. The lambdas
// capture by reference, so they use the interfaces and the local buffers at the time the loop
// calls them.
TEST_F(HardwareVolumeTest, BadInputFailsWithLastError) {
  Start();
  char name[128], guid[128];
  unsigned level = 0;
  struct Row {
    const char* what;
    std::function<int()> call;
    int error;
  } rows[] = {
      {"recording name 1", [&] { return hardware->GetRecordingDeviceName(1, name, guid); }, webrtc::kVoEInvalidArgument},
      {"playout name -2", [&] { return hardware->GetPlayoutDeviceName(-2, name, guid); }, webrtc::kVoEInvalidArgument},
      {"recording device 5", [&] { return hardware->SetRecordingDevice(5); }, webrtc::kVoEInvalidArgument},
      {"playout device -7", [&] { return hardware->SetPlayoutDevice(-7); }, webrtc::kVoEInvalidArgument},
      {"mic volume 256", [&] { return volume->SetMicVolume(256); }, webrtc::kVoEInvalidArgument},
      {"speaker volume 1000", [&] { return volume->SetSpeakerVolume(1000); }, webrtc::kVoEInvalidArgument},
      {"mute of no channel", [&] { return volume->SetInputMute(99, true); }, webrtc::kVoEChannelNotValid},
      {"level of no channel", [&] { return volume->GetSpeechOutputLevel(99, level); }, webrtc::kVoEChannelNotValid},
      {"layer after init", [&] { return hardware->SetAudioDeviceLayer(webrtc::kAudioLinuxAlsa); },
       webrtc::kVoEAlreadyInitialized},
      {"loudspeaker", [&] { return hardware->SetLoudspeakerStatus(true); }, webrtc::kVoENotSupported},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(-1, row.call()) << row.what;
    // The error is the engine's last one, so it has to be read before the next row makes its call.
    EXPECT_EQ(row.error, base->LastError()) << row.what;
  }
  bool on = false;
  EXPECT_EQ(-1, hardware->GetLoudspeakerStatus(on));
}

TEST_F(HardwareVolumeTest, VolumesRoundTripWithinZeroTo255) {
  Start();
  for (unsigned value : {0u, 127u, 255u}) {
    ASSERT_EQ(0, volume->SetMicVolume(value));
    // The speaker gets the mirrored value, so the pairs are 0 and 255, 127 and 128, 255 and 0. The
    // two always differ, and a mix-up of microphone and speaker would show.
    ASSERT_EQ(0, volume->SetSpeakerVolume(255 - value));
    // 999 lies outside the 0 to 255 range, so an output left unwritten cannot pass.
    unsigned mic = 999, speaker = 999;
    ASSERT_EQ(0, volume->GetMicVolume(mic));
    ASSERT_EQ(0, volume->GetSpeakerVolume(speaker));
    EXPECT_EQ(value, mic);
    EXPECT_EQ(255 - value, speaker);
  }
}

// Uses an engine of its own that is created but never initialised; Start is not called and the
// fixture's interface pointers stay null.
TEST_F(HardwareVolumeTest, NothingWorksBeforeInit) {
  // The manual clock is installed before the engine is created and taken out again at the end, as
  // the setting is global.
  norv::voice::SetVoiceClockForTesting(std::make_shared<norv::voice::ManualVoiceClock>());
  webrtc::VoiceEngine* fresh = webrtc::VoiceEngine::Create();
  auto* hw = webrtc::VoEHardware::GetInterface(fresh);
  auto* b = webrtc::VoEBase::GetInterface(fresh);
  int count = 0;
  EXPECT_EQ(-1, hw->GetNumOfRecordingDevices(count));
  EXPECT_EQ(webrtc::kVoENotInitialized, b->LastError());
  // Choosing the layer is accepted only at this stage; after initialisation the same call fails
  // with kVoEAlreadyInitialized, as the table of bad input checks.
  EXPECT_EQ(0, hw->SetAudioDeviceLayer(webrtc::kAudioLinuxAlsa));
  webrtc::AudioLayers layer = webrtc::kAudioPlatformDefault;
  EXPECT_EQ(0, hw->GetAudioDeviceLayer(layer));
  EXPECT_EQ(webrtc::kAudioLinuxAlsa, layer);
  // Both interfaces are released first, and Delete is then expected to succeed.
  hw->Release();
  b->Release();
  EXPECT_TRUE(webrtc::VoiceEngine::Delete(fresh));
  norv::voice::SetVoiceClockForTesting(nullptr);
}

TEST_F(HardwareVolumeTest, SpeechInputLevelFollowsTheMicrophonePeak) {
  const std::string tone = dir.File("tone.wav");
  // About -6 dBFS.
  ASSERT_TRUE(voicetest::WriteTone(tone, 1000, 2, 16384));
  // The path is captured by value, so the factory holds its own copy whenever it is run.
  Start([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  const int ch = SendingChannel(0);
  // Capture advances only with this clock, so the levels below come from these 500 ms of tone.
  clock->AdvanceMs(500);
  unsigned level = 0, full = 0;
  ASSERT_EQ(0, volume->GetSpeechInputLevel(level));
  ASSERT_EQ(0, volume->GetSpeechInputLevelFullRange(full));
  EXPECT_NEAR(16384, full, 300);
  EXPECT_EQ(5u, level);
  // A muted channel sends the silence of PCMU.
  ASSERT_EQ(0, volume->SetInputMute(ch, true));
  bool muted = false;
  ASSERT_EQ(0, volume->GetInputMute(ch, muted));
  EXPECT_TRUE(muted);
  // Marks where the muted part begins in the list of sent packets.
  const size_t before = transport.rtp().size();
  clock->AdvanceMs(200);
  const auto packets = transport.rtp();
  ASSERT_GT(packets.size(), before + 2);
  // The packet at index before is skipped because it may still hold samples captured ahead of the
  // mute. Byte 12 is where the payload starts after the fixed RTP header, and 0xFF is the mu-law
  // code for zero.
  for (size_t i = before + 1; i < packets.size(); ++i)
    for (size_t at = 12; at < packets[i].size(); ++at) ASSERT_EQ(0xFF, packets[i][at]) << i;
}

TEST_F(HardwareVolumeTest, FullScaleReadsLevelNine) {
  const std::string tone = dir.File("loud.wav");
  ASSERT_TRUE(voicetest::WriteTone(tone, 440, 1, 32767));
  Start([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  SendingChannel(0);
  clock->AdvanceMs(300);
  unsigned level = 0, full = 0;
  volume->GetSpeechInputLevel(level);
  volume->GetSpeechInputLevelFullRange(full);
  EXPECT_EQ(9u, level);
  EXPECT_GE(full, 32000u);  // after the high-pass filter
}

TEST_F(HardwareVolumeTest, ProcessingSettingsRoundTripThroughTheEngine) {
  Start();
  ASSERT_EQ(0, apm->SetEcStatus(true, webrtc::kEcConference));
  bool on = false;
  webrtc::EcModes ec;
  ASSERT_EQ(0, apm->GetEcStatus(on, ec));
  EXPECT_TRUE(on);
  EXPECT_EQ(webrtc::kEcConference, ec);
  int erl, erle, rerl, anlp;
  // Echo control being on is not enough; the metrics need their own switch, which the next step
  // turns on.
  EXPECT_EQ(-1, apm->GetEchoMetrics(erl, erle, rerl, anlp));  // metrics are off
  ASSERT_EQ(0, apm->SetEcMetricsStatus(true));
  EXPECT_EQ(0, apm->GetEchoMetrics(erl, erle, rerl, anlp));
  ASSERT_EQ(0, apm->SetAgcStatus(true, webrtc::kAgcAdaptiveDigital));
  webrtc::AgcConfig config{};
  // The current settings are read first so that changing one field leaves the others as the engine
  // had them.
  ASSERT_EQ(0, apm->GetAgcConfig(config));
  config.digitalCompressionGaindB = 4;
  ASSERT_EQ(0, apm->SetAgcConfig(config));
  ASSERT_EQ(0, apm->GetAgcConfig(config));
  EXPECT_EQ(4, config.digitalCompressionGaindB);
  EXPECT_TRUE(apm->IsHighPassFilterEnabled());
  ASSERT_EQ(0, apm->EnableHighPassFilter(false));
  EXPECT_FALSE(apm->IsHighPassFilterEnabled());
  // 9 is cast to the enum to get a mode the engine must refuse.
  EXPECT_EQ(-1, apm->SetAecmMode(static_cast<webrtc::AecmModes>(9), true));
  // The processing runs on every captured frame without disturbing the send path.
  SendingChannel(0);
  clock->AdvanceMs(200);
  // At 20 ms a packet, 200 ms make about ten; eight leaves room for start-up.
  EXPECT_GE(transport.rtp().size(), 8u);
}

TEST(AlsaAudioDeviceTest, TheNullPcmIsListedAndServesBothDirections) {
  const auto sinks = norv::voice::AlsaAudioDevice::List(false);
  const auto sources = norv::voice::AlsaAudioDevice::List(true);
  // Returns the position of the null PCM in a list, or -1 if it is absent.
  auto find = [](const auto& list) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].id == "null") return static_cast<int>(i);
    return -1;
  };
  const int sink = find(sinks), source = find(sources);
  ASSERT_GE(sink, 0);
  ASSERT_GE(source, 0);
  auto device = norv::voice::AlsaAudioDevice::Create();
  ASSERT_TRUE(device);
  // The device must count as many entries as the lists, because the positions found above are used
  // as its device indices.
  ASSERT_EQ(sources.size(), static_cast<size_t>(device->RecordingDevices()));
  ASSERT_EQ(sinks.size(), static_cast<size_t>(device->PlayoutDevices()));
  char name[128], guid[128];
  ASSERT_EQ(0, device->PlayoutDeviceName(sink, name, guid));
  EXPECT_STREQ("null", guid);
  // The list size is one past the last valid index.
  EXPECT_EQ(-1, device->PlayoutDeviceName(static_cast<int>(sinks.size()), name, guid));
  ASSERT_EQ(0, device->SetRecordingDevice(source));
  ASSERT_EQ(0, device->SetPlayoutDevice(sink));

  struct Audio : webrtc::AudioTransportCb {
    void RecordedDataIsAvailable(const int16_t* s, size_t n, size_t, uint32_t) override {
      ++captured;
      for (size_t i = 0; i < n; ++i) nonZero += s[i] != 0;
    }
    // Supplies a non-silent ramp for playout. With steps of 50 it fits 16 bits up to 656 samples,
    // as 655 * 50 is 32750.
    void NeedMorePlayData(size_t n, size_t, uint32_t, int16_t* s) override {
      ++played;
      for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i * 50);
    }
    int captured = 0, played = 0, nonZero = 0;
  } audio;
  struct Errors : webrtc::AudioDeviceErrorObserver {
    void OnErrorIsReported(ErrorCode) override { ++count; }
    int count = 0;
  } errors;
  device->RegisterAudioCallback(&audio);
  device->RegisterErrorObserver(&errors);
  ASSERT_EQ(0, device->InitRecording());
  ASSERT_EQ(0, device->StartRecording());
  ASSERT_EQ(0, device->InitPlayout());
  ASSERT_EQ(0, device->StartPlayout());
  // Each call handles 10 ms in both directions, so 50 calls must give exactly 50 callbacks each
  // way.
  for (int i = 0; i < 50; ++i) device->Process10ms();
  EXPECT_EQ(50, audio.captured);
  EXPECT_EQ(50, audio.played);
  // The null PCM delivers silence when read, so no captured sample may differ from zero.
  EXPECT_EQ(0, audio.nonZero);
  EXPECT_EQ(0, errors.count);
  // The observers were declared after the device and are destroyed before it, so both directions
  // stop while they still exist.
  device->StopRecording();
  device->StopPlayout();
}

}  // namespace

namespace {

// Keeps the trace messages that carry the probe tag. The mutex guards the list while Print appends
// to it.
class ProbeLines : public webrtc::TraceCallback {
 public:
  void Print(webrtc::TraceLevel, const char* message, int length) override {
    const std::string line(message, static_cast<size_t>(length));
    const size_t at = line.find("[NORV-STAT]");
    std::lock_guard<std::mutex> lock(mutex);
    // Text ahead of the tag is cut off, so a stored line starts exactly where the scan format
    // below does.
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(HardwareVolumeTest, TheProbesFollowTheCapturePathOnTheEnginesClock) {
  const std::string tone = dir.File("probe.wav");
  ASSERT_TRUE(voicetest::WriteTone(tone, 1000, 3, 8000));
  Start([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  ProbeLines probes;
  webrtc::VoiceEngine::SetTraceCallback(&probes);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceAll);
  norv::voice::MicStat::Enabled = true;
  // Takes each stage once and drops the result before capture starts, so that the reports begin
  // from this test's audio.
  for (unsigned stage = 0; stage < norv::voice::MicStat::kStages; ++stage) norv::voice::MicStat::Take(stage);
  SendingChannel(0);
  clock->AdvanceMs(2500);
  norv::voice::MicStat::Enabled = false;
  // The callback points to a local object and must be cleared before that object goes away. It
  // also keeps the list from growing while a reference into it is used below.
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  ASSERT_FALSE(probes.lines.empty());
  // The tone's peak before and after processing; the stages inside the
  // processing module read 0(0); a second of blocks lies between reports.
  const std::string& line = probes.lines.back();
  int in = 0, in2 = 0, after = 0, sent = 0, ms = 0;
  // Starred fields are read but not counted, so five values mean the whole line matched. If a
  // stage inside the processing module were not 0(0), scanning would stop there and return 2.
  ASSERT_EQ(5, std::sscanf(line.c_str(),
                           "[NORV-STAT] mic energy : %d(%*d) -> %d(%*d) -hp-> 0(0) -gain_a-> 0(0) -ec-> 0(0) -ns-> 0(0) "
                           "-ecm-> 0(0) -gain-> %d(%*d) -> %d(%*d) (%d ms)",
                           &in, &in2, &after, &sent, &ms))
      << line;
  EXPECT_NEAR(8000, in, 20);
  EXPECT_EQ(in, in2);
  EXPECT_NEAR(8000, after, 800);
  EXPECT_EQ(after, sent);
  EXPECT_EQ(1010, ms);
}

}  // namespace

namespace {

TEST_F(HardwareVolumeTest, AdaptiveAnalogGainRaisesTheVolumeOfAQuietMicrophone) {
  const std::string tone = dir.File("quiet.wav");
  ASSERT_TRUE(voicetest::WriteTone(tone, 300, 10, 200));
  Start([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  ASSERT_EQ(0, apm->SetAgcStatus(true, webrtc::kAgcAdaptiveAnalog));
  // Starts well below the maximum of 255, so the gain control has room to raise it.
  ASSERT_EQ(0, volume->SetMicVolume(100));
  SendingChannel(0);
  // The 10 s tone outlasts the 8 s run, so the microphone stays quiet but never runs dry.
  clock->AdvanceMs(8000);
  unsigned mic = 0;
  ASSERT_EQ(0, volume->GetMicVolume(mic));
  EXPECT_GT(mic, 100u);
}

}  // namespace

namespace {

TEST_F(HardwareVolumeTest, WithoutVolumesOfItsOwnTheDeviceAppliesThemAsAGain) {
  const std::string tone = dir.File("gain.wav"), out = dir.File("out.wav");
  ASSERT_TRUE(voicetest::WriteTone(tone, 1000, 2, 8000));
  Start([tone, out] { return std::make_unique<norv::voice::FileAudioDevice>(tone, out); });
  // With the filter off, the measured peak depends on the volume gain alone.
  ASSERT_EQ(0, apm->EnableHighPassFilter(false));
  ASSERT_EQ(0, volume->SetMicVolume(128));
  SendingChannel(0);
  clock->AdvanceMs(300);
  unsigned full = 0;
  ASSERT_EQ(0, volume->GetSpeechInputLevelFullRange(full));
  // Volume 128 of 255 scales the peak of 8000 to 4015 in integer arithmetic.
  EXPECT_NEAR(8000 * 128 / 255, full, 40);
  ASSERT_EQ(0, volume->SetMicVolume(0));
  clock->AdvanceMs(300);
  ASSERT_EQ(0, volume->GetSpeechInputLevelFullRange(full));
  // Volume 0 must silence the input completely, so no tolerance is given.
  EXPECT_EQ(0u, full);
}

}  // namespace

namespace {

TEST_F(HardwareVolumeTest, TheSpeakerVolumeScalesThePlayout) {
  const std::string tone = dir.File("local.wav"), out = dir.File("played.wav");
  ASSERT_TRUE(voicetest::WriteTone(tone, 500, 2, 10000));
  Start([out] { return std::make_unique<norv::voice::FileAudioDevice>("", out); });
  auto* file = webrtc::VoEFile::GetInterface(engine);
  const int ch = base->CreateChannel();
  // 51 / 255 is 0.2, which turns the tone's peak of 10000 into the 2000 expected at the end.
  ASSERT_EQ(0, volume->SetSpeakerVolume(51));  // a fifth
  ASSERT_EQ(0, base->StartPlayout(ch));
  ASSERT_EQ(0, file->StartPlayingFileLocally(ch, tone.c_str(), false, webrtc::kFileFormatWavFile));
  clock->AdvanceMs(500);
  // Playout ends before the device's output file is opened for reading.
  base->StopPlayout(ch);
  file->Release();
  norv::voice::WavFileReader played;
  ASSERT_TRUE(played.Open(out));
  // Guards the peak check against a nearly empty recording; at 48 kHz, 4800 samples are 100 ms.
  ASSERT_GT(played.samples().size(), 4800u);
  int peak = 0;
  for (int16_t s : played.samples()) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_NEAR(2000, peak, 20);
}

}  // namespace
