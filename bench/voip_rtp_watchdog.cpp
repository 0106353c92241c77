// The RTP-sent hook per packet with the send watchdog armed, called from
// two sending threads, against a bare mutex-guarded counter increment on
// the same threads, in the same run. Target: within 2x of the bare
// increment.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "VerdictMain.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/RtpImpl.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::impl::RtpImpl;

std::shared_ptr<RtpImpl> engine;
std::shared_ptr<int> counter = std::make_shared<int>(0);
std::mutex bareMutex;
long bareCounter = 0;
std::mutex figuresMutex;
double hookNs[2] = {}, bareNs[2] = {};

void Arm() {
  static std::once_flag once;
  std::call_once(once, [] {
    norv::voice::SetVoiceClockForTesting(std::make_shared<norv::voice::ManualVoiceClock>());
    norv::voice::SetAudioDeviceFactoryForTesting([] { return std::make_unique<norv::voice::NullAudioDevice>(); });
    // The checks are not run: the hook's cost is the figure.
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
    engine = RtpImpl::Create({});
    engine->StartMonitoringChannel(0, counter);
  });
}

// Each thread's time per call of the latest run (the measured one).
void Record(double (&slot)[2], Clock::time_point start, benchmark::State& state) {
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  std::lock_guard<std::mutex> lock(figuresMutex);
  slot[state.thread_index() % 2] = ns;
}

void BM_RtpSentHook(benchmark::State& state) {
  Arm();
  const auto start = Clock::now();
  for (auto _ : state) RtpImpl::GlobalRtpOnSendCallback(0);
  Record(hookNs, start, state);
}

void BM_MutexCounter(benchmark::State& state) {
  const auto start = Clock::now();
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(bareMutex);
    benchmark::DoNotOptimize(++bareCounter);
  }
  Record(bareNs, start, state);
}

BENCHMARK(BM_RtpSentHook)->Threads(2);
BENCHMARK(BM_MutexCounter)->Threads(2);

void PrintVerdict() {
  const double hook = std::max(hookNs[0], hookNs[1]), bare = std::max(bareNs[0], bareNs[1]);
  const bool ok = hook <= 2 * bare;
  std::printf("verdict: RTP-sent hook %.1f ns/packet, bare counter %.1f ns, %.2fx; %s\n", hook, bare, hook / bare,
              ok ? "within target" : "NOT within target");
  engine.reset();
  RtpImpl::SetHooksForTesting({});
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
