// A call's media set-up and tear-down through the media session (create,
// codec, receive, destination, send, until the first RTP packet reaches a
// loopback receiver, then close and free) against the same steps on the bare
// voice engine, in the same run. Target: the session within 2 ms of the bare
// steps. Also prints the bytes one session object holds.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <webrtc/common_types.h>

#include "VerdictMain.h"
#include "support/UdpSocket.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoiceChannelTransport.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/RtpImpl.h"
#include "voip/RtpSessionImpl.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::impl::RtpImpl;

// Filled by Arm, used by both benchmarks and let go in PrintVerdict. Voice time stands still
// unless FirstPacket moves this clock.
std::shared_ptr<norv::voice::ManualVoiceClock> voiceClock;
std::shared_ptr<RtpImpl> engine;
// Mean microseconds per iteration, written by Record and compared in PrintVerdict.
double sessionUs = 0, bareUs = 0;

// Whichever benchmark runs first builds the one engine both measure. Each calls this before it
// reads its start time, so creating the engine is in neither figure. The clock and the device
// factory go in before Create, so that the engine is built with them in force.
void Arm() {
  static std::once_flag once;
  std::call_once(once, [] {
    voiceClock = std::make_shared<norv::voice::ManualVoiceClock>();
    norv::voice::SetVoiceClockForTesting(voiceClock);
    norv::voice::SetAudioDeviceFactoryForTesting([] { return std::make_unique<norv::voice::NullAudioDevice>(); });
    // Both callables drop the function they are handed, so work passed to them never runs.
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
    engine = RtpImpl::Create({});
  });
}

// Moves the engine's clock until the receiver has a packet; false when none
// came within a second of voice time.
bool FirstPacket(testsupport::UdpSocket& receiver) {
  // The first two steps only look at the socket. From the third on, each waits up to 1 ms of real
  // time for the packet to cross the loopback, so a failed try costs about 98 ms of waiting.
  for (int step = 0; step < 100; ++step) {
    voiceClock->AdvanceMs(10);
    if (!receiver.Receive(std::chrono::milliseconds(step < 2 ? 0 : 1)).bytes.empty()) return true;
  }
  return false;
}

// Divides the time since start by the iterations: 50000 us over 100 iterations stores 500. The max
// keeps the divisor at 1 or more. The library may call a benchmark several times while it looks
// for an iteration count, and the slot then keeps the last call's mean.
void Record(double& slot, Clock::time_point start, benchmark::State& state) {
  slot = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_SessionSetUpAndTearDown(benchmark::State& state) {
  Arm();
  testsupport::UdpSocket receiver;
  // One port pair serves all iterations, so each tear-down has to give the ports back before the
  // next set-up binds them.
  const uint16_t local = voicetest::FreeUdpPortPair();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto session = engine->CreateSession({}, "127.0.0.1", local, static_cast<uint16_t>(local + 1));
    session->SetCodec(session->GetCodecHandleFromId(0));
    session->StartReceive();
    session->SetSendDestination("127.0.0.1", receiver.port(), 0);
    session->StartSend();
    if (!FirstPacket(receiver)) state.SkipWithError("no RTP packet");
    session->Close();
    // Dropping the reference inside the loop puts the release of the session into the measured
    // time.
    session.reset();
    // Empties the receiver, as a packet left over from this session would make the next
    // iteration's FirstPacket succeed too early.
    while (!receiver.Receive(std::chrono::milliseconds(0)).bytes.empty()) {
    }
  }
  Record(sessionUs, start, state);
}

void BM_BareEngineSetUpAndTearDown(benchmark::State& state) {
  Arm();
  testsupport::UdpSocket receiver;
  const uint16_t local = voicetest::FreeUdpPortPair();
  // The interfaces come from the engine that the sessions run on, so both sides work on the same
  // voice engine. They are fetched before the timing starts.
  auto* base = webrtc::VoEBase::GetInterface(engine->voiceEngine());
  auto* network = webrtc::VoENetwork::GetInterface(engine->voiceEngine());
  auto* codec = webrtc::VoECodec::GetInterface(engine->voiceEngine());
  const auto start = Clock::now();
  for (auto _ : state) {
    const int channel = base->CreateChannel();
    webrtc::CodecInst inst;
    std::memset(&inst, 0, sizeof inst);
    codec->GetCodec(0, inst);
    codec->SetSendCodec(channel, inst);
    auto udp = std::make_unique<webrtc::udp_transport::VoiceChannelTransport>(network, channel);
    udp->SetLocalReceiver("127.0.0.1", local, static_cast<uint16_t>(local + 1));
    base->StartReceive(channel);
    udp->SetSendDestination("127.0.0.1", receiver.port(), 0);
    base->StartSend(channel);
    if (!FirstPacket(receiver)) state.SkipWithError("no RTP packet");
    base->StopSend(channel);
    // The transport was built on this channel, so it is freed while the channel still exists.
    udp.reset();
    base->StopReceive(channel);
    base->StopPlayout(channel);
    base->DeleteChannel(channel);
    while (!receiver.Receive(std::chrono::milliseconds(0)).bytes.empty()) {
    }
  }
  Record(bareUs, start, state);
  // Each GetInterface took a reference on the engine, and these calls give the three back before
  // PrintVerdict drops the engine.
  codec->Release();
  network->Release();
  base->Release();
}

BENCHMARK(BM_SessionSetUpAndTearDown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEngineSetUpAndTearDown)->Unit(benchmark::kMicrosecond);

// The difference is signed: 2500 us against 1000 us gives +1500 and passes, and a session faster
// than the bare steps gives a negative number and passes too.
void PrintVerdict() {
  const bool ok = sessionUs - bareUs <= 2000;
  std::printf("verdict: session set-up and tear-down %.0f us, bare engine %.0f us, %+.0f us; %zu bytes per session; %s\n",
              sessionUs, bareUs, sessionUs - bareUs, sizeof(RtpImpl::RtpSessionImpl),
              ok ? "within target" : "NOT within target");
  // The engine goes first, while the hooks, factory and clock it was created under are still in
  // place.
  engine.reset();
  RtpImpl::SetHooksForTesting({});
  norv::voice::SetAudioDeviceFactoryForTesting({});
  norv::voice::SetVoiceClockForTesting(nullptr);
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
