/*
 * Gathers peak values into one fixed probe per stage and, once more than a second has passed,
 * turns them into a trace line of means and deviations. Recording only appends; Take computes the
 * figures and empties the probe, so each report covers the values since the last one. The probes
 * and the report time are plain globals shared by these methods, which is why they need a single
 * thread.
 */
#include "voice_engine/MicStat.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "voice_engine/VoiceTrace.h"

namespace norv::voice {
namespace {

struct Probe {
  int16_t samples[MicStat::kMaxSamples];
  int count = 0;
};

Probe probes[MicStat::kStages];
bool reportStarted = false;
int64_t lastReportMs = 0;

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

std::atomic<bool> MicStat::Enabled{false};

int MicStat::PeakAbs(const int16_t* samples, int count) {
  if (!samples || count <= 0) return -1;
  int peak = 0;
  for (int i = 0; i < count; ++i) {
    // Negated as int, -32768 gives 32768, which the return caps so that it fits the probe's 16
    // bits.
    const int value = samples[i] < 0 ? -samples[i] : samples[i];
    if (value > peak) peak = value;
  }
  return peak > 32767 ? 32767 : peak;
}

int MicStat::Record(unsigned stage, int value) {
  if (!Enabled.load(std::memory_order_relaxed)) return 0;
  if (stage >= kStages) return static_cast<int>(stage);
  Probe& probe = probes[stage];
  const int before = probe.count;
  // A full probe drops newer values until Take empties it.
  if (probe.count < kMaxSamples) probe.samples[probe.count++] = static_cast<int16_t>(value);
  return before;
}

void MicStat::RecordFrame(unsigned stage, const int16_t* samples, size_t count) {
  if (!Enabled.load(std::memory_order_relaxed)) return;
  Record(stage, PeakAbs(samples, static_cast<int>(count)));
}

MicStat::Statistics MicStat::Take(unsigned stage) {
  Statistics result;
  if (stage >= kStages) return result;
  Probe& probe = probes[stage];
  if (probe.count == 0) return result;
  // Sums in 64 bits: a hundred squared deviations of full-scale peaks
  // overflow 32 bits after a handful of samples.
  int64_t sum = 0;
  for (int i = 0; i < probe.count; ++i) sum += probe.samples[i];
  // Whole-number mean: peaks 100 and 101 give 201 / 2 = 100, squares 0 + 1, and a deviation of
  // sqrt(0.5), cut to 0.
  const int64_t mean = sum / probe.count;
  uint64_t squares = 0;
  for (int i = 0; i < probe.count; ++i) {
    const int64_t difference = probe.samples[i] - mean;
    squares += static_cast<uint64_t>(difference * difference);
  }
  result.mean = static_cast<int>(mean);
  result.deviation = static_cast<int>(std::sqrt(static_cast<double>(squares) / probe.count));
  probe.count = 0;
  return result;
}

void MicStat::LogIfDue() {
  if (!Enabled.load(std::memory_order_relaxed)) return;
  LogIfDue(MonotonicMs());
}

void MicStat::LogIfDue(int64_t nowMs) {
  if (!Enabled.load(std::memory_order_relaxed)) return;
  // The first call only starts the interval, whatever the clock reads, so no report comes from it.
  if (!reportStarted) {
    reportStarted = true;
    lastReportMs = nowMs;
  }
  // Exactly 1000 ms is not yet due; 1001 is.
  if (nowMs - lastReportMs <= 1000) return;
  // Stage 5 is printed before stage 4; the other stages keep their numeric place.
  static const unsigned order[kStages] = {0, 1, 2, 3, 5, 4, 6, 7, 8};
  Statistics s[kStages];
  for (unsigned i = 0; i < kStages; ++i) s[i] = Take(order[i]);
  char line[400];
  std::snprintf(line, sizeof line,
                "[NORV-STAT] mic energy : %d(%d) -> %d(%d) -hp-> %d(%d) -gain_a-> %d(%d) -ec-> %d(%d) -ns-> %d(%d) "
                "-ecm-> %d(%d) -gain-> %d(%d) -> %d(%d) (%d ms)",
                s[0].mean, s[0].deviation, s[1].mean, s[1].deviation, s[2].mean, s[2].deviation, s[3].mean,
                s[3].deviation, s[4].mean, s[4].deviation, s[5].mean, s[5].deviation, s[6].mean, s[6].deviation,
                s[7].mean, s[7].deviation, s[8].mean, s[8].deviation,
                static_cast<int>(static_cast<uint32_t>(nowMs - lastReportMs)));
  NORV_VOICE_TRACE(webrtc::kTraceStateInfo, "MicStat", std::string(line));
  lastReportMs = nowMs;
}

}  // namespace norv::voice
