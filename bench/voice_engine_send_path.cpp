// The voice engine's send path per 20 ms packet: two 10 ms frames from the
// null device, capture processing (the high-pass filter the engine starts
// with), down-sampling, encoding, the RTP header and the external transport,
// for PCMU, G.722 and Opus; each iteration also runs the bare
// audio-processing package with the same filter on the same two frames and
// the bare encoder on the same 20 ms of samples, so both figures come from
// the same run. Targets: Opus within 1.2x its bare encoder; PCMU and G.722 at
// most 5 µs per packet above theirs. Also reports the bytes one sending
// channel holds.

#include <malloc.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BareAudioProcessing.h"
#include "VerdictMain.h"
#include "voice_engine_figures.h"
#include "voice_engine/AudioEncoder.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/Transport.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoiceEngine.h"
#include "voice_engine/VoiceEngineTestHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

class DiscardingTransport : public webrtc::Transport {
 public:
  int SendPacket(int, const void*, size_t len) override {
    ++packets;
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  long packets = 0;
};

long bytesPerChannel = 0;

// A channel sending the codec of the payload type into a discarding transport.
struct Engine : bench::NullDeviceEngine {
  explicit Engine(int payloadType) {
    channel = base->CreateChannel();
    codec->SetSendCodec(channel, *norv::voice::CodecList::ByPayloadType(payloadType));
    network->RegisterExternalTransport(channel, transport);
    base->StartSend(channel);
  }
  int channel;
  DiscardingTransport transport;
};

void BM_SendPath(benchmark::State& state, int payloadType, const char* name) {
  Engine engine(payloadType);
  const webrtc::CodecInst& inst = *norv::voice::CodecList::ByPayloadType(payloadType);
  auto bare = norv::voice::AudioEncoder::Make(inst);
  auto processing = bench::BareHighPassOnly();
  // The null device's frames are silence: the bare path gets the same.
  std::vector<int16_t> samples(static_cast<size_t>(inst.plfreq / 50), 0);
  const std::vector<int16_t> silence(480, 0);
  webrtc::AudioFrame frame;
  uint8_t out[norv::voice::AudioEncoder::kMaxPayload];
  bench::PathFigures& figures = bench::PathResults()[name];
  engine.clock->AdvanceMs(200);  // warm-up
  for (auto _ : state) {
    const auto t0 = Clock::now();
    engine.clock->AdvanceMs(20);
    const auto t1 = Clock::now();
    for (int half = 0; half < 2; ++half) {
      frame.UpdateFrame(0, 0, silence.data(), silence.size(), 48000, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadUnknown, 1);
      processing->ProcessStream(&frame);
    }
    benchmark::DoNotOptimize(bare->Encode(samples.data(), samples.size(), out));
    const auto t2 = Clock::now();
    figures.Add(t0, t1, t2);
  }
  figures.Report(state);
}

void BM_BytesPerChannel(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine(120);
    const size_t before = mallinfo2().uordblks;
    std::vector<int> channels;
    for (int i = 0; i < 16; ++i) {
      const int ch = engine.base->CreateChannel();
      engine.codec->SetSendCodec(ch, *norv::voice::CodecList::ByPayloadType(120));
      channels.push_back(ch);
    }
    bytesPerChannel = static_cast<long>(mallinfo2().uordblks - before) / 16;
    for (int ch : channels) engine.base->DeleteChannel(ch);
  }
  state.counters["bytes_per_opus_channel"] = static_cast<double>(bytesPerChannel);
}

BENCHMARK_CAPTURE(BM_SendPath, pcmu, 0, "PCMU");
BENCHMARK_CAPTURE(BM_SendPath, g722, 9, "G722");
BENCHMARK_CAPTURE(BM_SendPath, opus, 120, "opus");
BENCHMARK(BM_BytesPerChannel)->Iterations(1);

void PrintVerdict() { bench::PrintPathVerdict(1.2, std::to_string(bytesPerChannel) + " bytes per Opus channel"); }

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
