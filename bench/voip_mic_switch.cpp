// Switching the microphone during a call, on a private sound server with two
// pipe sources: the first silent, the second carrying a tone, both fed at a
// microphone's pace. Measured: from the session's SetInputDevice until the
// first 10 ms frame carrying the new source's tone enters the sending
// channel (the engine's captured-frame hook), against closing and reopening
// a record stream of libpulse's simple API on the same source until its
// first 10 ms fragment of tone is read, in the same run. Each switch starts
// at one of 20 phases within the source's 10 ms feed, the same on both
// sides; the engine's clock starts at five phases past the feed, as a real
// microphone's clock would fall (tick_phase_seen_ms tells where its steps
// ended up). Target: the session's median within 2x of the simple API's.

#include <fcntl.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VerdictMain.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"
#include "support/UdpSocket.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/SystemVoiceClock.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/RtpImpl.h"
#include "voip/VoipEngineRtp.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::impl::RtpImpl;
constexpr const char* kToneSource = "norv_microphone2";
constexpr int kFrameSamples = 480;  // 10 ms at 48 kHz
constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr int kPhases = 20;

// Where the n-th switch starts within the tone's 10 ms feed: the same spread
// of phases on both sides, so neither side starts in step with the source.
Clock::duration Phase(int n) { return kPeriod * ((7 * n) % kPhases) / kPhases; }

// Writes 10 ms frames into a pipe source's fifo every 10 ms, without ever
// blocking: silence, or a loud tone.
class Feeder {
 public:
  Feeder(const std::string& fifo, bool tone) : tone_(tone), origin_(Clock::now()) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sleeps until the given time past one of the feed's writes.
  void SleepUntilPhase(Clock::duration phase) const {
    const auto now = Clock::now();
    auto at = origin_ + (now - origin_) / kPeriod * kPeriod + phase;
    while (at <= now) at += kPeriod;
    std::this_thread::sleep_until(at);
  }
  // How far past one of the feed's writes the given time lies.
  Clock::duration PhaseOf(Clock::time_point at) const { return (at - origin_) % kPeriod; }

 private:
  void Run() {
    int16_t frame[kFrameSamples];
    auto next = origin_;
    for (uint64_t written = 0; !stop_;) {
      for (auto& sample : frame) {
        sample = tone_ ? static_cast<int16_t>(
                             std::lround(12000 * std::sin(2 * M_PI * 1000 * double(written) / 48000)))
                       : 0;
        ++written;
      }
      if (fd_ >= 0) {
        const ssize_t ignored = ::write(fd_, frame, sizeof frame);
        (void)ignored;
      }
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  }
  const bool tone_;
  const Clock::time_point origin_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A record stream that is never read. A pipe source without one stops
// reading its fifo and hands its next stream what piled up meanwhile,
// which no microphone does: a real source runs on while nobody records.
class Listener {
 public:
  explicit Listener(const char* source) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    stream_ = pa_simple_new(nullptr, "norv bench", PA_STREAM_RECORD, source, "idle", &spec, nullptr, nullptr,
                            nullptr);
  }
  ~Listener() {
    if (stream_) pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }

 private:
  pa_simple* stream_;
};

struct World {
  testsupport::PulseAudioServer server;
  testsupport::TempDir dir;
  std::unique_ptr<Feeder> silent, tone;
  std::unique_ptr<Listener> silentRuns, toneRuns;
  bool ok = false;
};
std::unique_ptr<World> world;
std::vector<double> sessionMs, simpleMs;  // per switch

World* Arm() {
  if (world) return world->ok ? world.get() : nullptr;
  world = std::make_unique<World>();
  if (!world->server.ok()) return nullptr;
  const std::string fifo = world->dir.File("tone.fifo");
  if (world->server.Pactl({"load-module", "module-pipe-source", std::string("source_name=") + kToneSource,
                           "file=" + fifo, "format=s16le", "rate=48000", "channels=1"}) != 0 ||
      world->server.Pactl({"set-default-source", testsupport::PulseAudioServer::kSource}) != 0)
    return nullptr;
  world->silent = std::make_unique<Feeder>(world->server.fifo(), false);
  world->tone = std::make_unique<Feeder>(fifo, true);
  if (!world->silent->ok() || !world->tone->ok()) return nullptr;
  world->silentRuns = std::make_unique<Listener>(testsupport::PulseAudioServer::kSource);
  world->toneRuns = std::make_unique<Listener>(kToneSource);
  if (!world->silentRuns->ok() || !world->toneRuns->ok()) return nullptr;
  norv::voice::SetAudioDeviceFactoryForTesting(
      [] { return std::unique_ptr<webrtc::AudioDeviceModule>(norv::voice::PulseAudioDevice::Create()); });
  RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
  world->ok = true;
  return world.get();
}

int Handle(RtpImpl& engine, const std::string& uuid) {
  norv::impl::VoipEngineRtp::DeviceList devices;
  engine.EnumRecordingDevices(devices);
  for (const auto& device : devices)
    if (device.uuid == uuid) return device.handle;
  return -100;
}

bool Loud(const int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (std::abs(samples[i]) > 3000) return true;
  return false;
}

// What the channel took last from the capture: loud or not, and when.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t frames = 0;
  bool loud = false;
  Clock::time_point at;
} heard;

void OnCapturedFrame(int, const int16_t* samples, size_t count) {
  const auto now = Clock::now();
  const bool loud = Loud(samples, count);
  std::lock_guard<std::mutex> lock(heard.mutex);
  ++heard.frames;
  heard.loud = loud;
  heard.at = now;
  heard.changed.notify_all();
}

// Waits for a frame after those counted by frames whose loudness is wanted,
// and gives the time it reached the channel; nullopt after 5 s.
std::optional<Clock::time_point> AwaitFrame(uint64_t frames, bool loud) {
  std::unique_lock<std::mutex> lock(heard.mutex);
  if (!heard.changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return heard.frames > frames && heard.loud == loud; }))
    return std::nullopt;
  return heard.at;
}

uint64_t FramesSoFar() {
  std::lock_guard<std::mutex> lock(heard.mutex);
  return heard.frames;
}

// Starts a clock's 10 ms grid where it is added.
struct NoListener : norv::voice::VoiceClock::Listener {
  void OnClockTick(int64_t) override {}
};

void BM_SessionSwitchesTheMicrophone(benchmark::State& state) {
  World* w = Arm();
  if (!w) {
    state.SkipWithError("no private sound server");
    return;
  }
  auto clock = std::make_shared<norv::voice::SystemVoiceClock>();
  NoListener anchor;
  w->tone->SleepUntilPhase(std::chrono::milliseconds(state.range(0)));
  clock->AddListener(&anchor);
  norv::voice::SetVoiceClockForTesting(clock);
  auto engine = RtpImpl::Create({});
  norv::voice::SetVoiceClockForTesting(nullptr);
  testsupport::UdpSocket receiver;
  const uint16_t local = voicetest::FreeUdpPortPair();
  auto session = engine->CreateSession({}, "127.0.0.1", local, static_cast<uint16_t>(local + 1));
  const int silentMic = Handle(*engine, testsupport::PulseAudioServer::kSource);
  const int toneMic = Handle(*engine, kToneSource);
  session->SetInputDevice(silentMic);
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", receiver.port(), 0);
  session->StartSend();
  norv::voice::SetCapturedFrameHookForTesting(OnCapturedFrame);
  std::vector<double> tickPhases, calls;
  for (auto _ : state) {
    state.PauseTiming();
    session->SetInputDevice(silentMic);
    if (!AwaitFrame(FramesSoFar(), false)) state.SkipWithError("the silent microphone was not heard");
    w->tone->SleepUntilPhase(Phase(static_cast<int>(sessionMs.size())));
    state.ResumeTiming();
    const uint64_t before = FramesSoFar();
    const auto start = Clock::now();
    session->SetInputDevice(toneMic);
    calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const auto at = AwaitFrame(before, true);
    if (!at) {
      state.SkipWithError("the tone did not reach the channel");
      break;
    }
    sessionMs.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
    tickPhases.push_back(std::chrono::duration<double, std::milli>(w->tone->PhaseOf(*at)).count());
  }
  state.counters["tick_phase_seen_ms"] = bench::Median(tickPhases);
  state.counters["switch_call_ms"] = bench::Median(calls);
  norv::voice::SetCapturedFrameHookForTesting(nullptr);
  session->Close();
  session.reset();
  engine.reset();
  clock->RemoveListener(&anchor);
}

void BM_SimpleApiReopensTheRecordStream(benchmark::State& state) {
  if (!Arm()) {
    state.SkipWithError("no private sound server");
    return;
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.fragsize = kFrameSamples * sizeof(int16_t);
  pa_simple* stream = nullptr;
  std::vector<double> reopens;
  for (auto _ : state) {
    state.PauseTiming();
    world->tone->SleepUntilPhase(Phase(static_cast<int>(simpleMs.size())));
    state.ResumeTiming();
    const auto start = Clock::now();
    if (stream) pa_simple_free(stream);
    int error = 0;
    stream = pa_simple_new(nullptr, "norv bench", PA_STREAM_RECORD, kToneSource, "switch", &spec, nullptr,
                           &attributes, &error);
    if (!stream) {
      state.SkipWithError("pa_simple_new failed");
      break;
    }
    reopens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    bool loud = false;
    int16_t frame[kFrameSamples];
    for (int frames = 0; !loud && frames < 500; ++frames) {
      if (pa_simple_read(stream, frame, sizeof frame, &error) != 0) break;
      loud = Loud(frame, kFrameSamples);
    }
    if (!loud) state.SkipWithError("the tone was not read");
    simpleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (stream) pa_simple_free(stream);
  state.counters["reopen_call_ms"] = bench::Median(reopens);
}

BENCHMARK(BM_SessionSwitchesTheMicrophone)
    ->ArgName("tick_phase_ms")
    ->DenseRange(1, 9, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPhases)
    ->UseRealTime();
BENCHMARK(BM_SimpleApiReopensTheRecordStream)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5 * kPhases)
    ->UseRealTime();

void PrintVerdict() {
  const double session = bench::Median(sessionMs), simple = bench::Median(simpleMs);
  const bool ok = simple > 0 && session > 0 && session <= 2 * simple;
  std::printf(
      "verdict: microphone switch until the new source's first frame enters the channel %.1f ms, "
      "simple API reopen until its first frame %.1f ms (medians of %zu and %zu), ratio %.2f; %s\n",
      session, simple, sessionMs.size(), simpleMs.size(), simple > 0 ? session / simple : 0.0,
      ok ? "within target" : "NOT within target");
  RtpImpl::SetHooksForTesting({});
  norv::voice::SetAudioDeviceFactoryForTesting({});
  world.reset();
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
