// The audio controller's command path: ProcessCommand of VOIP_MUTE_MIC (no
// engine, so its handler answers COMMAND_FAILED) to the reply reaching a
// capturing sender (until the benchmark's thread sees it), against a bare TaskSequencer post and run of a task that
// does one TryGetTagContent of the same param and signals the same way. Both
// run on the process's thread pool with seven workers, alternating message by
// message in one run, so that load weighs on both alike. Each run is one
// repetition; the verdict line takes the median of the p50 ratios. Target:
// within 3x of the bare path.
//
// Counters per side (bare_, controller_): p50 and p99 in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EventCounter.h"
#include "VerdictMain.h"
#include "controller/ActionRequest.h"
#include "controller/TagReader.h"
#include "utilities/TaskSequencer.h"
#include "utilities/ThreadPool.h"
#include "voip/AudioController.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 3.0;
constexpr int kMessagesPerSide = 5000;
constexpr int kRepetitions = 9;
const std::string kParam = "<microphone><handle>0</handle><gain>50</gain></microphone>";

double Percentile(std::vector<double> micros, int percent) {
  std::sort(micros.begin(), micros.end());
  return micros[std::min(micros.size() - 1, micros.size() * std::size_t(percent) / 100)];
}

std::vector<double>& Ratios() {
  static std::vector<double> ratios;
  return ratios;
}

void MuteMicVsBareSequencer(benchmark::State& state) {
  if (!ThreadPool::Instance().IsStarted()) ThreadPool::Instance().Start(7, 0, {});
  auto arrivals = std::make_shared<bench::EventCounter>();
  auto controller = std::make_shared<AudioController>();
  controller->SetUiSender([arrivals](const std::string&, int) { arrivals->Add(); });
  const ActionRequest request("<norv><req><type>COMMAND</type><id>VOIP_MUTE_MIC</id><param>" + kParam +
                              "</param></req></norv>");
  TaskSequencer bare(ThreadPool::Instance());
  std::vector<double> sides[2];
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      const std::uint64_t next = arrivals->Get() + 1;
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        bare.Post([arrivals] {
          std::string handle;
          TryGetTagContent(kParam, "handle", handle);
          benchmark::DoNotOptimize(handle);
          arrivals->Add();
        });
      } else {
        controller->ProcessCommand(&request, 1);
      }
      arrivals->WaitFor(next);
      sides[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  state.counters["bare_p50_us"] = Percentile(sides[0], 50);
  state.counters["bare_p99_us"] = Percentile(sides[0], 99);
  state.counters["controller_p50_us"] = Percentile(sides[1], 50);
  state.counters["controller_p99_us"] = Percentile(sides[1], 99);
  const double ratio = Percentile(sides[1], 50) / Percentile(sides[0], 50);
  state.counters["p50_ratio"] = ratio;
  Ratios().push_back(ratio);
}
BENCHMARK(MuteMicVsBareSequencer)->UseRealTime()->Iterations(kMessagesPerSide)->Repetitions(kRepetitions);

// The last line: "verdict: VOIP_MUTE_MIC p50 1.52x the bare sequencer (9
// repetitions 1.40..1.61); within 3x".
void PrintVerdict() {
  std::vector<double>& ratios = Ratios();
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("verdict: VOIP_MUTE_MIC p50 %.2fx the bare sequencer (%zu repetitions %.2f..%.2f); %s %.0fx\n", median,
              ratios.size(), ratios.front(), ratios.back(), median <= kTarget ? "within" : "NOT within", kTarget);
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
