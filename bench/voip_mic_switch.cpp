// Switching the microphone during a call, on a private sound server with two
// pipe sources: the first silent, the second carrying a tone, both fed at a
// microphone's pace. Measured: from the session's SetInputDevice until the
// first RTP packet carrying the new source's tone leaves the channel (PCMU
// to a loopback receiver), against closing and reopening a record stream of
// libpulse's simple API on the same source until its first tone frame, in
// the same run. Target: the session within 2x of the simple API. The
// session's figure includes the channel's 20 ms packetisation, a frame more
// than the simple API's first 10 ms fragment.

#include <fcntl.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VerdictMain.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"
#include "support/UdpSocket.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/RtpImpl.h"
#include "voip/VoipEngineRtp.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::impl::RtpImpl;
constexpr const char* kToneSource = "norv_microphone2";
constexpr int kFrameSamples = 480;  // 10 ms at 48 kHz

// Writes 10 ms frames into a pipe source's fifo every 10 ms, without ever
// blocking: silence, or a loud tone.
class Feeder {
 public:
  Feeder(const std::string& fifo, bool tone) : tone_(tone) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void Run() {
    int16_t frame[kFrameSamples];
    auto next = Clock::now();
    for (uint64_t written = 0; !stop_;) {
      for (auto& sample : frame) {
        sample = tone_ ? static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(written) / 48000)))
                       : 0;
        ++written;
      }
      if (fd_ >= 0) {
        const ssize_t ignored = ::write(fd_, frame, sizeof frame);
        (void)ignored;
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  const bool tone_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct World {
  testsupport::PulseAudioServer server;
  testsupport::TempDir dir;
  std::unique_ptr<Feeder> silent, tone;
  std::shared_ptr<RtpImpl> engine;
  bool ok = false;
};
std::unique_ptr<World> world;
double sessionMs = 0, simpleMs = 0;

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
  norv::voice::SetAudioDeviceFactoryForTesting(
      [] { return std::unique_ptr<webrtc::AudioDeviceModule>(norv::voice::PulseAudioDevice::Create()); });
  RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
  world->engine = RtpImpl::Create({});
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

// Whether a PCMU packet's payload is more than silence: a tone swings far
// from the codes around zero (0xff and 0x7f and their neighbours).
bool Loud(const std::string& packet) {
  if (packet.size() <= 12) return false;
  for (size_t i = 12; i < packet.size(); ++i) {
    const int magnitude = 0x7f - (static_cast<uint8_t>(packet[i]) & 0x7f);
    if (magnitude > 0x30) return true;
  }
  return false;
}

// Waits for the first packet whose loudness is wanted; false after 5 s.
bool AwaitPacket(testsupport::UdpSocket& receiver, bool loud) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < limit) {
    const auto datagram = receiver.Receive(std::chrono::milliseconds(50));
    if (!datagram.bytes.empty() && Loud(datagram.bytes) == loud) return true;
  }
  return false;
}

void BM_SessionSwitchesTheMicrophone(benchmark::State& state) {
  World* w = Arm();
  if (!w) {
    state.SkipWithError("no private sound server");
    return;
  }
  testsupport::UdpSocket receiver;
  const uint16_t local = voicetest::FreeUdpPortPair();
  auto session = w->engine->CreateSession({}, "127.0.0.1", local, static_cast<uint16_t>(local + 1));
  const int silentMic = Handle(*w->engine, testsupport::PulseAudioServer::kSource);
  const int toneMic = Handle(*w->engine, kToneSource);
  session->SetInputDevice(silentMic);
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", receiver.port(), 0);
  session->StartSend();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session->SetInputDevice(silentMic);
    if (!AwaitPacket(receiver, false)) state.SkipWithError("the silent microphone was not heard");
    while (!receiver.Receive(std::chrono::milliseconds(0)).bytes.empty()) {
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    session->SetInputDevice(toneMic);
    if (!AwaitPacket(receiver, true)) state.SkipWithError("the tone did not reach the channel");
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  sessionMs = total / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  session->Close();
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
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (stream) pa_simple_free(stream);
    int error = 0;
    stream = pa_simple_new(nullptr, "norv bench", PA_STREAM_RECORD, kToneSource, "switch", &spec, nullptr,
                           &attributes, &error);
    if (!stream) {
      state.SkipWithError("pa_simple_new failed");
      break;
    }
    bool heard = false;
    int16_t frame[kFrameSamples];
    for (int frames = 0; !heard && frames < 500; ++frames) {
      if (pa_simple_read(stream, frame, sizeof frame, &error) != 0) break;
      for (int16_t sample : frame) heard = heard || std::abs(sample) > 3000;
    }
    if (!heard) state.SkipWithError("the tone was not read");
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  if (stream) pa_simple_free(stream);
  simpleMs = total / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

BENCHMARK(BM_SessionSwitchesTheMicrophone)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SimpleApiReopensTheRecordStream)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void PrintVerdict() {
  const bool ok = simpleMs > 0 && sessionMs <= 2 * simpleMs;
  std::printf("verdict: microphone switch until the new source's first frame leaves the channel %.1f ms, "
              "simple API reopen until its first frame %.1f ms, ratio %.2f; %s\n",
              sessionMs, simpleMs, simpleMs > 0 ? sessionMs / simpleMs : 0.0, ok ? "within target" : "NOT within target");
  if (world && world->engine) world->engine.reset();
  RtpImpl::SetHooksForTesting({});
  norv::voice::SetAudioDeviceFactoryForTesting({});
  world.reset();
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
