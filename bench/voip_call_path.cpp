// One call's media path per 20 ms through two media sessions on one engine:
// two 10 ms frames from the file microphone through capture processing
// (echo cancellation, noise suppression, gain control), Opus encoding, RTP
// over loopback UDP to the other session, its jitter buffer, decoding and
// playout; against the bare audio-processing module and libopus encoding
// and decoding the same frames, in the same run. Target: within 1.5x of the
// bare loop. Also the heap one call holds, on plain UDP and on the
// multiplexed path (heap in use before and after its set-up).

#include <malloc.h>
#include <opus.h>

#include <webrtc/modules/interface/module_common_types.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BareAudioProcessing.h"
#include "VerdictMain.h"
#include "support/FakeMuxServer.h"
#include "support/TempDir.h"
#include "transport/DestinationMuxImpl.h"
#include "transport/GetClientTransport.h"
#include "transport/TransportServerConfig.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voice_engine/WavFileWriter.h"
#include "voip/RtpImpl.h"
#include "voip/RtpSessionImpl.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::impl::RtpImpl;
using Session = norv::impl::VoipEngineRtp::RtpSession;
constexpr int kRate = 48000, kFrame = 480, kFrames = 6000;

double oursNs = 0, bareNs = 0;
long packets = 0;
long udpCallBytes = -1, muxCallBytes = -1;

// Blocks in the arenas and those mapped on their own: which of the two a
// large block lands in moves with the allocator's threshold.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int Received(RtpImpl& engine, const std::shared_ptr<Session>& session) {
  webrtc::CallStatistics stats;
  auto* rtcp = webrtc::VoERTP_RTCP::GetInterface(engine.voiceEngine());
  rtcp->GetRTCPStatistics(std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session)->channel(), stats);
  rtcp->Release();
  return stats.packetsReceived;
}

struct Call {
  // frames: the length of the file the capture device plays, which it holds
  // whole once sending starts.
  explicit Call(int frames = kFrames) {
    near = bench::Signal(kRate, frames, 330, 2000, 2);
    far = bench::Signal(kRate, frames, 220, 6000, 1);
    const std::string wav = dir.File("near.wav");
    norv::voice::WavFileWriter writer;
    writer.Open(wav, kRate);
    writer.Write(near.data(), near.size());
    writer.Close();
    clock = std::make_shared<norv::voice::ManualVoiceClock>();
    norv::voice::SetVoiceClockForTesting(clock);
    norv::voice::SetAudioDeviceFactoryForTesting(
        [wav] { return std::make_unique<norv::voice::FileAudioDevice>(wav, ""); });
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
    engine = RtpImpl::Create({});
  }
  ~Call() {
    engine.reset();
    norv::transport::ResetClientTransport();
    RtpImpl::SetHooksForTesting({});
    norv::voice::SetAudioDeviceFactoryForTesting({});
    norv::voice::SetVoiceClockForTesting(nullptr);
  }
  // A sending and a receiving session, Opus, over loopback UDP.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> UdpPair() {
    const uint16_t portA = voicetest::FreeUdpPortPair(), portB = voicetest::FreeUdpPortPair();
    auto a = engine->CreateSession({}, "127.0.0.1", portA, static_cast<uint16_t>(portA + 1));
    auto b = engine->CreateSession({}, "127.0.0.1", portB, static_cast<uint16_t>(portB + 1));
    for (const auto& session : {a, b}) {
      session->SetCodec(session->GetCodecHandleFromId(120));
      session->StartReceive();
      session->StartPlaybackAndMisc();
    }
    a->SetSendDestination("127.0.0.1", portB, static_cast<uint16_t>(portB + 1));
    b->SetSendDestination("127.0.0.1", portA, static_cast<uint16_t>(portA + 1));
    a->StartSend();
    return {a, b};
  }

  testsupport::TempDir dir;
  std::vector<int16_t> near, far;
  std::shared_ptr<norv::voice::ManualVoiceClock> clock;
  std::shared_ptr<RtpImpl> engine;
};

void BM_CallPathOpus(benchmark::State& state) {
  Call call;
  auto [a, b] = call.UdpPair();
  auto bare = bench::BareModule();
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
  OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
  webrtc::AudioFrame render, capture;
  std::vector<int16_t> processed(2 * kFrame), decoded(2 * kFrame);
  unsigned char packet[1500];
  int bareLevel = 128;
  long index = 0;
  for (auto _ : state) {
    const int before = Received(*call.engine, b);
    const auto t0 = Clock::now();
    call.clock->AdvanceMs(10);
    call.clock->AdvanceMs(10);
    const auto limit = t0 + std::chrono::seconds(5);
    while (Received(*call.engine, b) <= before) {
      if (Clock::now() > limit) {
        state.SkipWithError("the packet did not arrive");
        break;
      }
      std::this_thread::yield();
    }
    const auto t1 = Clock::now();
    for (int half = 0; half < 2; ++half) {
      const size_t at = static_cast<size_t>(index++ % kFrames) * kFrame;
      render.UpdateFrame(0, 0, call.far.data() + at, kFrame, kRate, webrtc::AudioFrame::kNormalSpeech,
                         webrtc::AudioFrame::kVadUnknown, 1);
      bare->ProcessReverseStream(&render);
      capture.UpdateFrame(0, 0, call.near.data() + at, kFrame, kRate, webrtc::AudioFrame::kNormalSpeech,
                          webrtc::AudioFrame::kVadUnknown, 1);
      bare->set_stream_delay_ms(50);
      bare->gain_control()->set_stream_analog_level(bareLevel);
      bare->ProcessStream(&capture);
      bareLevel = bare->gain_control()->stream_analog_level();
      std::copy(capture.data_, capture.data_ + kFrame, processed.begin() + half * kFrame);
    }
    const int length = opus_encode(encoder, processed.data(), 2 * kFrame, packet, sizeof packet);
    const int samples = opus_decode(decoder, packet, length, decoded.data(), 2 * kFrame, 0);
    benchmark::DoNotOptimize(samples);
    benchmark::DoNotOptimize(decoded.data());
    const auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++packets;
  }
  state.counters["ours_us_per_20ms"] = oursNs / 1000 / std::max(1L, packets);
  state.counters["bare_us_per_20ms"] = bareNs / 1000 / std::max(1L, packets);
  opus_decoder_destroy(decoder);
  opus_encoder_destroy(encoder);
  a->Close();
  b->Close();
}

// The heap one call holds: its session set up and started, measured once
// per path. The capture device plays a file of one frame: a long one, held
// whole by that test device, would be counted as the call's.
void BM_CallHeap(benchmark::State& state) {
  const bool mux = state.range(0) != 0;
  for (auto _ : state) {
    Call call(1);
    testsupport::FakeMuxServer server;
    server.SetUdpRelay(true);
    const size_t before = HeapInUse();
    std::shared_ptr<Session> session;
    if (mux) {
      session = call.engine->CreateSession({}, "127.0.0.1", 0, 0);
      const norv::transport::TransportServerConfig config(
          "127.0.0.1", server.port(), "", 0, "", 0, "", "",
          1u << norv::transport::client::impl::DestinationMuxImpl::C_DIRECT);
      auto connected = std::make_shared<std::promise<bool>>();
      auto result = connected->get_future();
      session->ConnectTroughMux(config, "", 0, 0, "heap@example.invalid",
                                [connected](bool ok) { connected->set_value(ok); });
      if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !result.get()) {
        state.SkipWithError("no multiplexed connection");
        break;
      }
      session->SetCodec(session->GetCodecHandleFromId(120));
      session->StartReceive();
      session->StartPlaybackAndMisc();
      session->StartSend();
    } else {
      const uint16_t port = voicetest::FreeUdpPortPair();
      session = call.engine->CreateSession({}, "127.0.0.1", port, static_cast<uint16_t>(port + 1));
      session->SetCodec(session->GetCodecHandleFromId(120));
      session->StartReceive();
      session->StartPlaybackAndMisc();
      session->SetSendDestination("127.0.0.1", port, static_cast<uint16_t>(port + 1));
      session->StartSend();
    }
    (mux ? muxCallBytes : udpCallBytes) = static_cast<long>(HeapInUse()) - static_cast<long>(before);
    session->Close();
  }
}

BENCHMARK(BM_CallPathOpus)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_CallHeap)->Arg(0)->Arg(1)->Iterations(1);

void PrintVerdict() {
  const double ours = oursNs / 1000 / std::max(1L, packets), bare = bareNs / 1000 / std::max(1L, packets);
  const bool ok = packets > 0 && ours <= 1.5 * bare;
  std::printf("verdict: call path %.1f us per 20 ms (bare processing and Opus %.1f us, %.2fx); heap per call: "
              "UDP %ld bytes, multiplexed %ld bytes; %s\n",
              ours, bare, bare > 0 ? ours / bare : 0.0, udpCallBytes, muxCallBytes,
              ok ? "within target" : "NOT within target");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
