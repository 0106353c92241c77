// Serving one full-screen 1920x1080 change in raw to 1, 4 and 16 viewers at
// 32 and 16 bits per pixel, through peers that copy what they are given as
// the hub connection does. The counter "copies" is the serving time over
// the time of memcpy of the same number of output bytes, measured in the
// same run: the target is at most 3 per viewer (translation, output block,
// the peer's copy). Two pictures: noise (every pixel differs, the worst case
// of translation) and runs of 16 equal pixels, as flat desktop areas give.
//
// AssembleScatteredChanges: a viewer that is slow to ask while N separate
// one-pixel changes arrive (a busy or hostile host), then asks: recording
// and assembling the update must grow no faster than N. The same update
// with one rectangle over the same area (OneRectangle) is the reference;
// "us_per_rect" stays flat as N grows when the cost is linear.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "reflector/FbInfo.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/PixelFormat.h"
#include "reflector/Reflector.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/IParticipantManager.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

class Owner : public IParticipantManager {
 public:
  void ParticipantRemoved(const std::shared_ptr<IParticipant>&) override {}
  std::string GetSessionName() override { return "bench"; }
};

// Copies every send into a buffer of its own, like the hub connection, and
// keeps the completions for the "transport" to run.
class CopyingPeer : public IParticipant {
 public:
  void Send(const void* bytes, std::size_t length, Completion completion) override {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    last_.assign(p, p + length);
    bytes_ += length;
    if (completion) completions_.push_back(std::move(completion));
  }
  void Run(std::function<void()> function) override { function(); }
  std::string GetToken() override { return "Proxy Connection"; }
  void RunCompletions() {
    std::vector<Completion> taken;
    taken.swap(completions_);
    for (auto& c : taken) c();
  }
  std::size_t bytes_ = 0;

 private:
  std::vector<std::uint8_t> last_;
  std::vector<Completion> completions_;
};

std::vector<std::uint8_t> Message(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> m;
  for (int b : bytes) m.push_back(static_cast<std::uint8_t>(b));
  return m;
}

// A reflector fed by the capture, of a full-HD screen.
std::shared_ptr<Reflector> ScreenReflector() {
  ReflectorConfig config;
  config.sendBufferSize = 4096;
  auto reflector = Reflector::Create(std::make_shared<Owner>(), config);
  reflector->GetFrameBuffer()->Resize(kWidth, kHeight);
  return reflector;
}

void ServeFullScreenRaw(benchmark::State& state) {
  const int bpp = static_cast<int>(state.range(0));
  const int viewers = static_cast<int>(state.range(1));
  const bool runs = state.range(2) != 0;
  auto reflector = ScreenReflector();
  auto fb = reflector->GetFrameBuffer();
  {
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int i = 0; i < kWidth * kHeight; ++i) info.Pixels()[i] = static_cast<std::uint32_t>((runs ? i / 16 : i) * 2654435761u);
  }

  PIXEL_FORMAT format = FrameBufferPixelFormat();
  if (bpp == 16) {
    format.bpp = 16;
    format.depth = 16;
    format.redMax = 31;
    format.greenMax = 63;
    format.blueMax = 31;
    format.redShift = 11;
    format.greenShift = 5;
    format.blueShift = 0;
  }
  std::vector<std::uint8_t> setFormat(20, 0);
  PixelFormatToWire(setFormat.data() + 4, format);
  const auto handshake = Message({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n', 1});
  const auto encodings = Message({2, 0, 0, 1, 0, 0, 0, 0});
  const auto request = Message({3, 1, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF});

  std::vector<std::shared_ptr<CopyingPeer>> peers;
  std::vector<std::shared_ptr<IReflectorSlot>> slots;
  for (int i = 0; i < viewers; ++i) {
    peers.push_back(std::make_shared<CopyingPeer>());
    slots.push_back(reflector->NewClientSlot(peers.back()));
    slots.back()->OnData(handshake.data(), handshake.size());
    slots.back()->OnData(setFormat.data(), setFormat.size());
    slots.back()->OnData(encodings.data(), encodings.size());
  }

  const std::size_t frameBytes = std::size_t(kWidth) * kHeight * (bpp / 8);
  std::vector<std::uint8_t> source(frameBytes * viewers, 1), target(frameBytes * viewers);
  double serveSeconds = 0, copySeconds = 0;
  FB_RECT whole{};
  whole.w = kWidth;
  whole.h = kHeight;
  // One update before the measured ones: the peers' buffers and the
  // reflector's blocks are set up by then, as in a running session.
  for (auto& slot : slots) slot->OnData(request.data(), request.size());
  fb->RectChanged(&whole);
  fb->UpdateComplete();
  for (auto& peer : peers) peer->RunCompletions();
  for (auto _ : state) {
    for (auto& slot : slots) slot->OnData(request.data(), request.size());
    const auto start = std::chrono::steady_clock::now();
    fb->RectChanged(&whole);
    fb->UpdateComplete();
    const auto served = std::chrono::steady_clock::now();
    std::memcpy(target.data(), source.data(), target.size());
    benchmark::DoNotOptimize(target.data());
    const auto copied = std::chrono::steady_clock::now();
    serveSeconds += std::chrono::duration<double>(served - start).count();
    copySeconds += std::chrono::duration<double>(copied - served).count();
    state.SetIterationTime(std::chrono::duration<double>(served - start).count());
    for (auto& peer : peers) peer->RunCompletions();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes * viewers));
  state.counters["copies"] = copySeconds > 0 ? serveSeconds / copySeconds : 0;
  for (auto& slot : slots) slot->Close();
}

BENCHMARK(ServeFullScreenRaw)
    ->ArgsProduct({{32, 16}, {1, 4, 16}, {0, 1}})
    ->ArgNames({"bpp", "viewers", "runs"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void AssembleScatteredChanges(benchmark::State& state) {
  const int rects = static_cast<int>(state.range(0));
  const bool oneRectangle = state.range(1) != 0;
  auto reflector = ScreenReflector();
  auto fb = reflector->GetFrameBuffer();
  const auto handshake = Message({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n', 1});
  const auto encodings = Message({2, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0});
  const auto request = Message({3, 1, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF});
  auto peer = std::make_shared<CopyingPeer>();
  auto slot = reflector->NewClientSlot(peer);
  slot->OnData(handshake.data(), handshake.size());
  slot->OnData(encodings.data(), encodings.size());
  // Every other pixel of every other row, row after row from the top.
  std::vector<FB_RECT> changes;
  for (int i = 0; i < rects; ++i) {
    FB_RECT r{};
    r.x = static_cast<std::uint16_t>(2 * i % kWidth);
    r.y = static_cast<std::uint16_t>(2 * (2 * i / kWidth));
    r.w = 1;
    r.h = 1;
    changes.push_back(r);
  }
  FB_RECT cover{};
  cover.w = kWidth;
  cover.h = static_cast<std::uint16_t>(changes.back().y + 1);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (oneRectangle) {
      fb->RectChanged(&cover);
    } else {
      for (FB_RECT& r : changes) fb->RectChanged(&r);
    }
    fb->UpdateComplete();
    slot->OnData(request.data(), request.size());
    const auto served = std::chrono::steady_clock::now();
    seconds += std::chrono::duration<double>(served - start).count();
    state.SetIterationTime(std::chrono::duration<double>(served - start).count());
    peer->RunCompletions();
  }
  state.counters["us_per_rect"] = seconds * 1e6 / (static_cast<double>(state.iterations()) * rects);
  slot->Close();
}

BENCHMARK(AssembleScatteredChanges)
    ->ArgsProduct({{1024, 8192, 65534}, {0, 1}})
    ->ArgNames({"rects", "one_rectangle"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
