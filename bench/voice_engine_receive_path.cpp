// The voice engine's receive path per 20 ms packet: ReceivedRTPPacket,
// the jitter buffer, decoding, up-sampling and two 10 ms playout pulls of
// the null device, for PCMU, G.722 and Opus; each iteration also runs the
// bare decoder alone on the same payload, in the same order, so both
// figures come from the same run. Targets: Opus within 1.3x its bare
// decoder; PCMU and G.722 at most 5 µs per packet above theirs. Also
// reports the bytes one receiving channel holds with a full jitter buffer.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VerdictMain.h"
#include "voice_engine_figures.h"
#include "voice_engine/AudioDecoder.h"
#include "voice_engine/AudioEncoder.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/JitterBuffer.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/RtpPacket.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoiceEngine.h"
#include "voice_engine/VoiceEngineTestHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

long bytesPerChannel = 0;

using Engine = bench::NullDeviceEngine;

// Two seconds of a 440 Hz tone as the codec's 20 ms payloads.
std::vector<std::vector<uint8_t>> Payloads(const webrtc::CodecInst& inst) {
  auto encoder = norv::voice::AudioEncoder::Make(inst);
  const size_t count = static_cast<size_t>(inst.plfreq / 50);
  std::vector<std::vector<uint8_t>> out;
  for (size_t n = 0; n < 100; ++n) {
    std::vector<int16_t> pcm(count);
    for (size_t i = 0; i < count; ++i)
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(n * count + i) / inst.plfreq));
    uint8_t payload[norv::voice::AudioEncoder::kMaxPayload];
    const int length = encoder->Encode(pcm.data(), count, payload);
    out.emplace_back(payload, payload + std::max(0, length));
  }
  return out;
}

void BM_ReceivePath(benchmark::State& state, int payloadType, const char* name) {
  Engine engine;
  const webrtc::CodecInst& inst = *norv::voice::CodecList::ByPayloadType(payloadType);
  const int channel = engine.base->CreateChannel();
  engine.base->StartReceive(channel);
  engine.base->StartPlayout(channel);
  auto bare = norv::voice::AudioDecoder::Make(inst);
  const auto payloads = Payloads(inst);
  const uint32_t ticks = static_cast<uint32_t>(norv::voice::CodecList::RtpClock(inst) / 50);
  int16_t decoded[norv::voice::AudioDecoder::kMaxSamples];
  uint8_t packet[12 + norv::voice::AudioEncoder::kMaxPayload];
  bench::PathFigures& figures = bench::PathResults()[name];
  uint32_t n = 0;
  auto next = [&]() -> size_t {
    const auto& payload = payloads[n % payloads.size()];
    norv::voice::RtpPacket::WriteHeader(packet, false, static_cast<uint8_t>(payloadType), static_cast<uint16_t>(n),
                                        n * ticks, 0x5eed);
    std::copy(payload.begin(), payload.end(), packet + 12);
    return 12 + payload.size();
  };
  for (int warm = 0; warm < 50; ++warm, ++n) {
    engine.network->ReceivedRTPPacket(channel, packet, next());
    engine.clock->AdvanceMs(20);
  }
  for (auto _ : state) {
    const size_t length = next();
    const auto& payload = payloads[n % payloads.size()];
    const auto t0 = Clock::now();
    engine.network->ReceivedRTPPacket(channel, packet, length);
    engine.clock->AdvanceMs(20);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare->Decode(payload.data(), payload.size(), decoded));
    const auto t2 = Clock::now();
    figures.Add(t0, t1, t2);
    ++n;
  }
  figures.Report(state);
}

// A receiving channel that is not playing fills its buffer to the bound.
void BM_BytesWithFullBuffer(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine;
    const webrtc::CodecInst& inst = *norv::voice::CodecList::ByPayloadType(120);
    const auto payloads = Payloads(inst);
    const size_t before = mallinfo2().uordblks;
    const int channel = engine.base->CreateChannel();
    engine.base->StartReceive(channel);
    uint8_t packet[12 + norv::voice::AudioEncoder::kMaxPayload];
    for (uint32_t n = 0; n < norv::voice::JitterBuffer::kMaxPackets; ++n) {
      const auto& payload = payloads[n % payloads.size()];
      norv::voice::RtpPacket::WriteHeader(packet, false, 120, static_cast<uint16_t>(n), n * 960, 0x5eed);
      std::copy(payload.begin(), payload.end(), packet + 12);
      engine.network->ReceivedRTPPacket(channel, packet, 12 + payload.size());
    }
    bytesPerChannel = static_cast<long>(mallinfo2().uordblks - before);
    engine.base->DeleteChannel(channel);
  }
  state.counters["bytes_full_opus_channel"] = static_cast<double>(bytesPerChannel);
}

BENCHMARK_CAPTURE(BM_ReceivePath, pcmu, 0, "PCMU");
BENCHMARK_CAPTURE(BM_ReceivePath, g722, 9, "G722");
BENCHMARK_CAPTURE(BM_ReceivePath, opus, 120, "opus");
BENCHMARK(BM_BytesWithFullBuffer)->Iterations(1);

void PrintVerdict() { bench::PrintPathVerdict(1.3, std::to_string(bytesPerChannel) + " bytes per receiving Opus channel with a full buffer"); }

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
