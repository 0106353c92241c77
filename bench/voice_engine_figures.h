#pragma once
// An initialised engine on a manual clock with the null device, per-packet
// timings of its paths against the bare codec on the same packets in the
// same run, and the verdict line they end with.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoiceEngine.h"
#include "voice_engine/VoiceEngineTestHooks.h"

namespace bench {

struct NullDeviceEngine {
  NullDeviceEngine() {
    clock = std::make_shared<norv::voice::ManualVoiceClock>();
    norv::voice::SetVoiceClockForTesting(clock);
    norv::voice::SetAudioDeviceFactoryForTesting([] { return std::make_unique<norv::voice::NullAudioDevice>(); });
    engine = webrtc::VoiceEngine::Create();
    base = webrtc::VoEBase::GetInterface(engine);
    network = webrtc::VoENetwork::GetInterface(engine);
    codec = webrtc::VoECodec::GetInterface(engine);
    base->Init();
  }
  ~NullDeviceEngine() {
    base->Terminate();
    codec->Release();
    network->Release();
    base->Release();
    webrtc::VoiceEngine::Delete(engine);
    norv::voice::SetVoiceClockForTesting(nullptr);
    norv::voice::SetAudioDeviceFactoryForTesting({});
  }
  NullDeviceEngine(const NullDeviceEngine&) = delete;
  NullDeviceEngine& operator=(const NullDeviceEngine&) = delete;

  std::shared_ptr<norv::voice::ManualVoiceClock> clock;
  webrtc::VoiceEngine* engine;
  webrtc::VoEBase* base;
  webrtc::VoENetwork* network;
  webrtc::VoECodec* codec;
};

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
