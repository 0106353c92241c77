// Capture processing per 10 ms frame at 16 and 48 kHz with echo
// cancellation, noise suppression, gain control and the high-pass filter
// on: the engine's processor (its playout frame for the echo canceller,
// then the captured frame, as the engine's device tick hands them over)
// against the bare audio-processing module given the same frames with
// ProcessReverseStream and ProcessStream, in the same run. Target: within
// 1.1x of the bare module.

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BareAudioProcessing.h"
#include "VerdictMain.h"
#include "voice_engine/CaptureProcessor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times two capture chains on identical input, one after the other in each iteration, and adds the
// nanoseconds to a per-rate entry that outlives the benchmark function. The library may call that
// function several times per rate while it settles the iteration count, so the averages cover all
// those calls. The verdict printer reads the same map, so it has to run after the benchmarks.
struct Figures {
  double oursNs = 0, bareNs = 0;
  long frames = 0;
};
std::map<int, Figures> results;

using bench::BareModule;
using bench::Signal;

void BM_CaptureProcessing(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // Samples in 10 ms: 160 at 16000 Hz, 480 at 48000 Hz.
  const size_t frame = static_cast<size_t>(rate / 100);
  constexpr int kFrames = 200;
  const auto far = Signal(rate, kFrames, 220, 6000, 1);
  const auto near = Signal(rate, kFrames, 330, 2000, 2);

  norv::voice::CaptureProcessor ours;
  ours.SetEc(true, webrtc::kEcAec);
  ours.SetNs(true, webrtc::kNsHighSuppression);
  ours.SetAgc(true, webrtc::kAgcAdaptiveAnalog);
  ours.SetHighPass(true);
  ours.SetStreamDelayMs(50);
  auto bare = BareModule();
  webrtc::AudioFrame render, capture;
  std::vector<int16_t> work(frame);
  int ourLevel = 128, bareLevel = 128;
  Figures& figures = results[rate];
  long index = 0;
  for (auto _ : state) {
    // Loops over the prepared signal: at 16 kHz frame 199 starts at sample 31840, and frame 200
    // wraps to 0.
    const size_t at = static_cast<size_t>(index++ % kFrames) * frame;
    const auto t0 = Clock::now();
    ours.ProcessRender(far.data() + at, frame, rate);
    // The samples are processed in a scratch buffer, so near stays unchanged for the bare module
    // and for later laps. The copy counts towards our time, as filling the AudioFrame counts
    // towards the bare time.
    std::copy(near.begin() + static_cast<long>(at), near.begin() + static_cast<long>(at + frame), work.begin());
    ours.ProcessCapture(work.data(), frame, rate, ourLevel);
    benchmark::DoNotOptimize(work.data());
    const auto t1 = Clock::now();
    render.UpdateFrame(0, 0, far.data() + at, frame, rate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadUnknown, 1);
    bare->ProcessReverseStream(&render);
    capture.UpdateFrame(0, 0, near.data() + at, frame, rate, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadUnknown, 1);
    // The module wants the delay and the analog level set anew before each ProcessStream while
    // echo cancellation and adaptive analog gain are on.
    bare->set_stream_delay_ms(50);
    bare->gain_control()->set_stream_analog_level(bareLevel);
    bare->ProcessStream(&capture);
    // The level the gain control recommends becomes the next frame's input, as if a microphone had
    // followed it.
    bareLevel = bare->gain_control()->stream_analog_level();
    benchmark::DoNotOptimize(capture.data_);
    const auto t2 = Clock::now();
    figures.oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    figures.bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++figures.frames;
  }
  state.counters["ours_us_per_frame"] = figures.oursNs / 1000 / std::max(1L, figures.frames);
  state.counters["bare_us_per_frame"] = figures.bareNs / 1000 / std::max(1L, figures.frames);
}

BENCHMARK(BM_CaptureProcessing)->Arg(16000)->Arg(48000);

void PrintVerdict() {
  bool ok = true;
  std::string text;
  for (const auto& [rate, f] : results) {
    if (f.frames == 0) continue;
    const double ours = f.oursNs / 1000 / f.frames, bare = f.bareNs / 1000 / f.frames;
    // One slow rate fails the whole verdict: with bare at 100 us, 109 passes and 111 does not.
    ok = ok && ours <= 1.1 * bare;
    char line[160];
    std::snprintf(line, sizeof line, "%d Hz %.2f us/frame (bare %.2f, %.3fx); ", rate, ours, bare, ours / bare);
    text += line;
  }
  std::printf("verdict: %s%s\n", text.c_str(), ok ? "within target" : "NOT within target");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
