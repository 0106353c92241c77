// The PulseAudio devices against a private server: listing, a tone through
// the pipe source into our capture, our playout on the sink's monitor, and
// the errors when a device in use goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/Pacer.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"
#include "support/TonePower.h"
#include "voice_engine/EngineFixture.h"
#include "voice_engine/PlatformAudioDevice.h"
#include "voice_engine/AlsaAudioDevice.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoEVolumeControl.h"

namespace {

using norv::voice::PulseAudioDevice;
using testsupport::Pacer;
using testsupport::PulseAudioServer;

constexpr int kRate = 48000;

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// sox's rough frequency of raw mono 16-bit samples at 48 kHz; -1 when unknown.
double RoughFrequency(const std::vector<int16_t>& samples) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("samples.raw", std::string(reinterpret_cast<const char*>(samples.data()),
                                                                samples.size() * sizeof(int16_t)));
  testsupport::ChildProcess sox(
      {"sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", path, "-n", "stat"});
  if (!sox.ReadUntil("Volume adjustment", testsupport::kHangLimit)) return -1;
  const std::string& text = sox.output();
  const auto at = text.find("Rough   frequency:");
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + std::strlen("Rough   frequency:"));
}

double PowerAt(const std::vector<int16_t>& samples, double hz) { return testsupport::PowerAt(samples, hz, kRate); }

// Collects what capture delivers from its first sound on, and feeds playout a tone.
class Audio : public webrtc::AudioTransportCb {
 public:
  void RecordedDataIsAvailable(const int16_t* samples, size_t count, size_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i)
      if (!heard_.empty() || samples[i] != 0) heard_.push_back(samples[i]);
    changed_.notify_all();
  }
  void NeedMorePlayData(size_t count, size_t channels, uint32_t, int16_t* samples) override {
    for (size_t i = 0; i < count * channels; ++i, ++played_)
      samples[i] =
          static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * double(played_) / kRate)));
  }
  void CaptureDelivered() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deliveries_;
    changed_.notify_all();
  }
  // The captures' first deliveries told so far, once at least count were,
  // or the hang limit passed.
  int Deliveries(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return deliveries_ >= count; });
    return deliveries_;
  }
  // At least count samples heard, or none when the hang limit passes.
  std::vector<int16_t> Heard(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, testsupport::kHangLimit, [&] { return heard_.size() >= count; })) return {};
    return {heard_.begin(), heard_.begin() + count};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> heard_;
  uint64_t played_ = 0;
  int deliveries_ = 0;
};

class PulseAudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.log();
    device = PulseAudioDevice::Create();
    ASSERT_TRUE(device);
  }

  PulseAudioServer server;
  std::unique_ptr<PulseAudioDevice> device;
};

TEST_F(PulseAudioDeviceTest, ListsSourcesAndSinksWithoutMonitorsAndTheDefaultAtMinusOne) {
  struct Case {
    const char* what;
    std::function<int16_t()> count;
    std::function<int(int, char*, char*)> name;
    std::function<int(int)> select;
    std::string id, description;
  };
  const std::vector<Case> cases = {
      {"microphones", [&] { return device->RecordingDevices(); },
       [&](int i, char* n, char* g) { return device->RecordingDeviceName(i, n, g); },
       [&](int i) { return device->SetRecordingDevice(i); }, PulseAudioServer::kSource,
       PulseAudioServer::kSourceDescription},
      {"speakers", [&] { return device->PlayoutDevices(); },
       [&](int i, char* n, char* g) { return device->PlayoutDeviceName(i, n, g); },
       [&](int i) { return device->SetPlayoutDevice(i); }, PulseAudioServer::kSink,
       PulseAudioServer::kSinkDescription},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sink's monitor is a source too, and must not be listed.
    ASSERT_EQ(1, c.count());
    for (int index : {0, -1}) {
      char name[128] = "?", guid[128] = "?";
      ASSERT_EQ(0, c.name(index, name, guid)) << index;
      EXPECT_EQ(c.description, name) << index;
      EXPECT_EQ(c.id, guid) << index;
      EXPECT_EQ(0, c.select(index)) << index;
    }
    char name[128], guid[128];
    EXPECT_EQ(-1, c.name(1, name, guid));
    EXPECT_EQ(-1, c.name(-2, name, guid));
    EXPECT_EQ(-1, c.select(1));
    EXPECT_EQ(-1, c.select(-2));
  }
  // The listing is the server's of now.
  ASSERT_EQ(0, server.Pactl({"load-module", "module-null-sink", "sink_name=second_speaker"}));
  EXPECT_EQ(2, device->PlayoutDevices());
  EXPECT_EQ(1, device->RecordingDevices());
  EXPECT_EQ(0, device->SetPlayoutDevice(1));
}

TEST_F(PulseAudioDeviceTest, CapturesTheToneFedToTheSource) {
  // The pipe source passes on what it reads as soon as it reads it: the
  // tone is written at a microphone's pace.
  const FileDescriptor fifo{open(server.fifo().c_str(), O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(fifo.fd, 0);
  uint64_t written = 0;
  Pacer microphone([&] {
    int16_t frame[480];
    for (auto& sample : frame)
      sample =
          static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(written++) / kRate)));
    ssize_t ignored = write(fifo.fd, frame, sizeof(frame));
    (void)ignored;
  });
  Audio audio;
  device->RegisterAudioCallback(&audio);
  // An index is that of the last listing.
  EXPECT_EQ(-1, device->SetRecordingDevice(0));
  ASSERT_EQ(1, device->RecordingDevices());
  ASSERT_EQ(0, device->SetRecordingDevice(0));
  ASSERT_EQ(0, device->InitRecording());
  ASSERT_EQ(0, device->StartRecording());
  std::vector<int16_t> heard;
  {
    Pacer pacer([&] { device->Process10ms(); });
    heard = audio.Heard(kRate / 2);
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_NEAR(1000, RoughFrequency(heard), 50);
  EXPECT_EQ(0, device->StopRecording());
}

TEST_F(PulseAudioDeviceTest, EachCaptureStreamTellsItsFirstDeliveryOnce) {
  const FileDescriptor fifo{open(server.fifo().c_str(), O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(fifo.fd, 0);
  Pacer microphone([&] {
    int16_t frame[480];
    for (size_t i = 0; i < 480; ++i) frame[i] = static_cast<int16_t>(i % 2 ? 4000 : -4000);
    ssize_t ignored = write(fifo.fd, frame, sizeof(frame));
    (void)ignored;
  });
  Audio audio;
  device->RegisterAudioCallback(&audio);
  ASSERT_EQ(1, device->RecordingDevices());
  ASSERT_EQ(0, device->SetRecordingDevice(0));
  ASSERT_EQ(0, device->InitRecording());
  ASSERT_EQ(0, device->StartRecording());
  EXPECT_EQ(1, audio.Deliveries(1));
  Pacer pacer([&] { device->Process10ms(); });
  ASSERT_FALSE(audio.Heard(kRate / 10).empty());
  EXPECT_EQ(1, audio.Deliveries(1)) << "later deliveries are not told";
  // A device switch opens a stream afresh.
  ASSERT_EQ(0, device->StopRecording());
  ASSERT_EQ(0, device->InitRecording());
  ASSERT_EQ(0, device->StartRecording());
  EXPECT_EQ(2, audio.Deliveries(2));
  ASSERT_FALSE(audio.Heard(kRate / 5).empty());
  EXPECT_EQ(2, audio.Deliveries(2));
  ASSERT_EQ(0, device->StopRecording());
}

TEST_F(PulseAudioDeviceTest, PlaysOntoTheSinkMonitor) {
  testsupport::ChildProcess monitor({"parec", "--device=" + std::string(PulseAudioServer::kSink) + ".monitor",
                                     "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                     "--latency-msec=20"});
  ASSERT_TRUE(monitor.ok());
  Audio audio;
  device->RegisterAudioCallback(&audio);
  ASSERT_EQ(0, device->SetPlayoutDevice(-1));
  ASSERT_EQ(0, device->InitPlayout());
  ASSERT_EQ(0, device->StartPlayout());
  std::vector<int16_t> played;
  {
    Pacer pacer([&] { device->Process10ms(); });
    // The monitor is silent until our stream plays: keep half a second from our first sample.
    constexpr size_t kWanted = kRate / 2;
    size_t first = std::string::npos;
    while (played.size() < kWanted) {
      ASSERT_TRUE(monitor.ReadAtLeast(monitor.output().size() + 9600, testsupport::kHangLimit));
      const std::string& bytes = monitor.output();
      const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
      const size_t count = bytes.size() / sizeof(int16_t);
      if (first == std::string::npos)
        for (size_t i = 0; i < count && first == std::string::npos; ++i)
          if (samples[i] != 0) first = i;
      if (first != std::string::npos && count - first >= kWanted)
        played.assign(samples + first, samples + first + kWanted);
    }
  }
  // The tone we play, and nothing near it as strong.
  const double tone = PowerAt(played, 440);
  for (double other : {220.0, 340.0, 540.0, 880.0}) EXPECT_GT(tone, 10 * PowerAt(played, other)) << other << " Hz";
  EXPECT_EQ(0, device->StopPlayout());
}

TEST_F(PulseAudioDeviceTest, VolumesAreTheDevicesOwnBothWays) {
  // The default devices, then the named ones by index.
  ASSERT_EQ(0, device->SetSpeakerVolume(128));
  ASSERT_EQ(0, device->SetMicrophoneVolume(64));
  EXPECT_EQ("50%", server.VolumePercent("sink", PulseAudioServer::kSink));
  EXPECT_EQ("25%", server.VolumePercent("source", PulseAudioServer::kSource));
  ASSERT_EQ(0, server.Pactl({"set-sink-volume", PulseAudioServer::kSink, "100%"}));
  ASSERT_EQ(0, server.Pactl({"set-source-volume", PulseAudioServer::kSource, "0%"}));
  uint32_t speaker = 0, mic = 99;
  ASSERT_EQ(0, device->SpeakerVolume(&speaker));
  ASSERT_EQ(0, device->MicrophoneVolume(&mic));
  EXPECT_EQ(255u, speaker);
  EXPECT_EQ(0u, mic);
  ASSERT_GT(device->RecordingDevices(), 0);
  ASSERT_EQ(0, device->SetRecordingDevice(0));
  ASSERT_EQ(0, device->SetMicrophoneVolume(255));
  EXPECT_EQ("100%", server.VolumePercent("source", PulseAudioServer::kSource));
  EXPECT_EQ(-1, device->SetSpeakerVolume(256));
  // A server gone answers -1.
  server.Kill();
  EXPECT_EQ(-1, device->SpeakerVolume(&speaker));
  EXPECT_EQ(-1, device->SetMicrophoneVolume(10));
  EXPECT_EQ(-1, device->PlayoutDevices());
}

// Without a microphone the server's default source is the speaker's
// monitor: the microphone gain must not turn down what a recorder of the
// desktop's sound hears from it.
TEST_F(PulseAudioDeviceTest, WithoutAMicrophoneTheMicrophoneVolumeReachesNoMonitor) {
  ASSERT_EQ(0, server.Pactl({"unload-module", "module-pipe-source"}));
  const std::string monitor = std::string(PulseAudioServer::kSink) + ".monitor";
  ASSERT_EQ("100%", server.VolumePercent("source", monitor));
  // Nothing to set: not a failure, which would fail a call without a microphone.
  EXPECT_EQ(0, device->SetMicrophoneVolume(64));
  uint32_t volume = 99;
  EXPECT_EQ(-1, device->MicrophoneVolume(&volume));
  EXPECT_EQ("100%", server.VolumePercent("source", monitor));
}

TEST_F(PulseAudioDeviceTest, ThePlatformDeviceFollowsTheLayerAndFallsBackToAlsa) {
  testsupport::TempDir elsewhere;
  enum Kind { kPulse, kAlsa, kNone };
  const struct {
    const char* what;
    bool server;
    webrtc::AudioLayers layer;
    Kind kind;
  } cases[] = {
      {"server", true, webrtc::kAudioPlatformDefault, kPulse},
      {"server, windows layer", true, webrtc::kAudioWindowsCore, kPulse},
      {"server, alsa forced", true, webrtc::kAudioLinuxAlsa, kAlsa},
      {"no server", false, webrtc::kAudioPlatformDefault, kAlsa},
      {"no server, pulse forced", false, webrtc::kAudioLinuxPulse, kNone},
  };
  const std::string own = getenv("PULSE_SERVER");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("PULSE_SERVER", c.server ? own.c_str() : ("unix:" + elsewhere.File("native")).c_str(), 1);
    const auto chosen = norv::voice::CreatePlatformAudioDevice(c.layer);
    switch (c.kind) {
      case kPulse: {
        ASSERT_TRUE(dynamic_cast<norv::voice::PulseAudioDevice*>(chosen.get()));
        char name[128] = "", guid[128] = "";
        ASSERT_EQ(0, chosen->RecordingDeviceName(-1, name, guid));
        EXPECT_STREQ(PulseAudioServer::kSourceDescription, name);
        break;
      }
      case kAlsa:
        EXPECT_TRUE(dynamic_cast<norv::voice::AlsaAudioDevice*>(chosen.get()));
        break;
      case kNone:
        EXPECT_FALSE(chosen);
        break;
    }
  }
  setenv("PULSE_SERVER", own.c_str(), 1);
}

// The engine's observer over a device that loses its sink, then its source.
class PulseAudioEngineTest : public voicetest::EngineFixture {
 protected:
  class Errors : public webrtc::VoiceEngineObserver {
   public:
    void CallbackOnError(int, int code) override {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
      changed_.notify_all();
    }
    // The codes once count have come, or all when the hang limit passes.
    std::vector<int> Await(size_t count) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, testsupport::kHangLimit, [&] { return codes_.size() >= count; });
      return codes_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> codes_;
  };

  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.log();
    SetUpEngine([] { return std::unique_ptr<webrtc::AudioDeviceModule>(PulseAudioDevice::Create()); });
  }
  void TearDown() override {
    pacer.reset();
    if (base) base->DeRegisterVoiceEngineObserver();
    EngineFixture::TearDown();
  }

  // A channel that sends and plays, on an engine clock that follows real time.
  void StartCall() {
    ASSERT_EQ(0, base->RegisterVoiceEngineObserver(errors));
    ch = SendingChannel(0);
    ASSERT_EQ(0, base->StartPlayout(ch));
    pacer = std::make_unique<Pacer>([this] { clock->AdvanceMs(10); });
  }

  PulseAudioServer server;
  Errors errors;
  int ch = -1;
  std::unique_ptr<Pacer> pacer;
};

TEST_F(PulseAudioEngineTest, UnloadingTheSinkThenTheSourceInUseRaisesEachErrorOnce) {
  StartCall();
  ASSERT_EQ(0, server.Pactl({"unload-module", "module-null-sink"}));
  EXPECT_EQ(std::vector<int>{webrtc::kVoEPlayoutError}, errors.Await(1));
  // Ticks go on meanwhile: the lost sink is not reported again.
  ASSERT_EQ(0, server.Pactl({"unload-module", "module-pipe-source"}));
  EXPECT_EQ((std::vector<int>{webrtc::kVoEPlayoutError, webrtc::kVoERecordingError}), errors.Await(2));
}

TEST_F(PulseAudioEngineTest, AServerDyingMidCallRaisesBothErrorsOnce) {
  StartCall();
  server.Kill();
  auto codes = errors.Await(2);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ((std::vector<int>{webrtc::kVoEPlayoutError, webrtc::kVoERecordingError}), codes);
  // Nothing hangs on the dead server, and nothing opens on it.
  EXPECT_EQ(-1, base->StartSend(ch));
  EXPECT_EQ(webrtc::kVoECannotStartRecording, base->LastError());
}

// The gain control's loop on the microphone volume, after a switch to a
// microphone whose volume is another: the volume it sets follows the one it
// hears, not the volume of the microphone before.
TEST_F(PulseAudioEngineTest, TheGainControlStartsFromTheVolumeOfTheMicrophoneItSwitchedTo) {
  testsupport::TempDir pipes;
  const std::string fifo = pipes.File("second.fifo");
  ASSERT_EQ(0, server.Pactl({"load-module", "module-pipe-source", "source_name=norv_loud_microphone", "file=" + fifo,
                             "format=s16le", "rate=48000", "channels=1"}));
  std::unique_ptr<webrtc::VoEHardware, void (*)(webrtc::VoEHardware*)> hardware(
      webrtc::VoEHardware::GetInterface(engine), [](webrtc::VoEHardware* h) { h->Release(); });
  std::unique_ptr<webrtc::VoEVolumeControl, void (*)(webrtc::VoEVolumeControl*)> volume(
      webrtc::VoEVolumeControl::GetInterface(engine), [](webrtc::VoEVolumeControl* v) { v->Release(); });
  std::unique_ptr<webrtc::VoEAudioProcessing, void (*)(webrtc::VoEAudioProcessing*)> processing(
      webrtc::VoEAudioProcessing::GetInterface(engine), [](webrtc::VoEAudioProcessing* p) { p->Release(); });
  ASSERT_EQ(0, processing->SetAgcStatus(true, webrtc::kAgcAdaptiveAnalog));
  // The default microphone turned low, the new one at full volume.
  ASSERT_EQ(0, volume->SetMicVolume(40));
  ASSERT_EQ(0, server.Pactl({"set-source-volume", "norv_loud_microphone", "100%"}));
  int count = 0, loud = -1;
  ASSERT_EQ(0, hardware->GetNumOfRecordingDevices(count));
  for (int i = 0; i < count; ++i) {
    char name[128] = "", guid[128] = "";
    ASSERT_EQ(0, hardware->GetRecordingDeviceName(i, name, guid));
    if (std::string(guid) == "norv_loud_microphone") loud = i;
  }
  ASSERT_GE(loud, 0);
  // A call on the default microphone that switches to the other one.
  StartCall();
  ASSERT_EQ(0, hardware->SetRecordingDevice(loud));
  // A loud, swelling tone: the gain control turns the volume down.
  const FileDescriptor pipe{open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(pipe.fd, 0);
  uint64_t written = 0;
  Pacer microphone([&] {
    int16_t frame[480];
    for (auto& sample : frame) {
      const double t = double(written++) / kRate;
      sample = static_cast<int16_t>(std::lround(32000 * std::sin(2 * M_PI * 300 * t) *
                                                (0.5 + 0.5 * std::sin(2 * M_PI * 4 * t))));
    }
    ssize_t ignored = write(pipe.fd, frame, sizeof(frame));
    (void)ignored;
  });
  std::string percent = "100%";
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (percent == "100%" && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    percent = server.VolumePercent("source", "norv_loud_microphone");
  }
  ASSERT_NE("100%", percent) << "the gain control never turned the volume down";
  EXPECT_GT(std::atoi(percent.c_str()), 50) << percent;
  pacer.reset();
}

// A machine without a microphone, with or without a speaker. The server
// then makes the speaker's monitor its default source, which would send the
// far end what we play to it.
TEST_F(PulseAudioEngineTest, StartSendFailsWithCannotStartRecordingWhenNoSourceIsLeft) {
  std::unique_ptr<webrtc::VoEHardware, void (*)(webrtc::VoEHardware*)> hardware(
      webrtc::VoEHardware::GetInterface(engine), [](webrtc::VoEHardware* h) { h->Release(); });
  ASSERT_EQ(0, server.Pactl({"unload-module", "module-pipe-source"}));
  for (bool speaker : {true, false}) {
    SCOPED_TRACE(speaker ? "a speaker left" : "nothing left");
    if (!speaker) ASSERT_EQ(0, server.Pactl({"unload-module", "module-null-sink"}));
    const int ch = base->CreateChannel();
    ASSERT_GE(ch, 0);
    EXPECT_EQ(-1, base->StartSend(ch));
    EXPECT_EQ(webrtc::kVoECannotStartRecording, base->LastError());
    int count = -1;
    ASSERT_EQ(0, hardware->GetNumOfRecordingDevices(count));
    EXPECT_EQ(0, count);
    char name[128] = "", guid[128] = "";
    EXPECT_EQ(-1, hardware->GetRecordingDeviceName(-1, name, guid)) << name;
    ASSERT_EQ(0, base->DeleteChannel(ch));
  }
}

}  // namespace
