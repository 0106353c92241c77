#pragma once
// Per-packet timings of the voice engine's paths against the bare codec on
// the same packets in the same run, and the verdict line they end with.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace bench {

struct PathFigures {
  double engineNs = 0, bareNs = 0;
  long packets = 0;

  void Add(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t1,
           std::chrono::steady_clock::time_point t2) {
    engineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++packets;
  }
  void Report(benchmark::State& state) const {
    state.counters["engine_us_per_packet"] = engineNs / 1000 / std::max(1L, packets);
    state.counters["bare_us_per_packet"] = bareNs / 1000 / std::max(1L, packets);
  }
};

inline std::map<std::string, PathFigures>& PathResults() {
  static std::map<std::string, PathFigures> results;
  return results;
}

// "verdict: ..." with Opus held to a ratio of its bare codec and the others
// to 5 µs per packet above theirs; the memory figure follows.
inline void PrintPathVerdict(double opusRatio, const std::string& memory) {
  bool ok = true;
  std::string text;
  for (const auto& [name, f] : PathResults()) {
    if (f.packets == 0) continue;
    const double engineUs = f.engineNs / 1000 / f.packets, bareUs = f.bareNs / 1000 / f.packets;
    const bool met = name == "opus" ? engineUs <= opusRatio * bareUs : engineUs - bareUs <= 5.0;
    ok = ok && met;
    char line[200];
    std::snprintf(line, sizeof line, "%s %.2f us/packet (bare %.2f, %.2fx, +%.2f us); ", name.c_str(), engineUs,
                  bareUs, engineUs / bareUs, engineUs - bareUs);
    text += line;
  }
  std::printf("verdict: %s%s; %s\n", text.c_str(), memory.c_str(), ok ? "within target" : "NOT within target");
}

}  // namespace bench
