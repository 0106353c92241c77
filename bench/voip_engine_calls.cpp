// Whole calls through the engine against sipp answering on 127.0.0.1, one
// after the other: a new engine, Init, Call, CONNECTED, Hangup,
// WaitForHangup. Reported: calls per second, set-up time (Call to CONNECTED)
// p50/p99, and the heap one live call holds. The reference, same run: sipp
// as the caller of the same sipp, one call at a time (its calls per second,
// and the whole call's mean time, which bounds its set-up from above).
// Target: our set-up p50 within 2x of sipp's whole call. The SIP library's
// TLS context (the authorities loaded into it) costs about 45 ms per user
// agent: only the session of a TLS call sets up the sips listener.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VerdictMain.h"
#include "support/EngineCallSupport.h"
#include "support/LoopbackPort.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/RunProgram.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "voip/SipSession.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;

double g_setup_p50_ns = 0;
double g_sipp_call_ns = 0;

using Engine = testsupport::ListenerlessEngine;

// sipp answering every call on a UDP port of 127.0.0.1 until it is killed.
class Answerer {
 public:
  Answerer() : port_(testsupport::FreeLoopbackUdpPort()) {
    const std::string scenario = dir_.Write(
        "answer.xml", testsupport::sipp::Scenario("answer", "  <recv request=\"INVITE\"/>\n" +
                                                                testsupport::sipp::kAnswerInvite +
                                                                "  <recv request=\"ACK\"/>\n" +
                                                                testsupport::sipp::kAnswerBye));
    pid_ = testsupport::SpawnQuiet(
        {"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(port_), "-t", "u1", "-nostdin"});
    // Until its socket is bound (a set-up step, not measured).
    for (int i = 0; i < 3000 && !Bound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Answerer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string Target() const { return "sip:room@127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  bool Bound() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port_);
    return testsupport::ReadFile("/proc/net/udp").find(local) != std::string::npos;
  }
  testsupport::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

struct Fixture {
  Fixture() {
    saved = VoipEngineConfig::Instance().Snapshot();
    VoipEngineConfig::Instance().Update(testsupport::UseLoopbackCallSettings);
    media->SetCodecs(testsupport::CallCodecs());
    testsupport::RecordingRtpEngine::Install(media);
  }
  ~Fixture() {
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved; });
  }
  VoipEngineSettings saved;
  std::shared_ptr<testsupport::MediaCallLog> media = std::make_shared<testsupport::MediaCallLog>();
};

bool WaitConnected(norv::impl::VoipEngine& engine) {
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    auto call = engine.GetCallSession();
    if (call && call->GetSessionState() == norv::impl::SipSession::NUA_ACTIVE) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}

void BM_EngineWholeCall(benchmark::State& state) {
  Fixture fixture;
  Answerer sipp;
  norv::SsVoip::call_params params;
  params.sip_uri = sipp.Target();
  std::vector<double> setups;
  // Call's own return: the session made and the INVITE queued.
  std::vector<double> placed;
  double liveBytes = 0;
  for (auto _ : state) {
    auto engine = std::make_shared<Engine>();
    engine->Init();
    fixture.media->Clear();
    const size_t before = mallinfo2().uordblks;
    const auto start = Clock::now();
    engine->Call(params);
    placed.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    if (!WaitConnected(*engine)) {
      state.SkipWithError("the call did not connect");
      break;
    }
    setups.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    liveBytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
    engine->Hangup(1004, "done");
    engine->WaitForHangup();
    engine->Shutdown();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["setup_p50_ns"] = Percentile(setups, 0.50);
  state.counters["setup_p99_ns"] = Percentile(setups, 0.99);
  state.counters["live_call_bytes"] = liveBytes;
  state.counters["call_return_p50_ns"] = Percentile(placed, 0.50);
  g_setup_p50_ns = Percentile(setups, 0.50);
}

// sipp's own caller against the same answering sipp, one call at a time.
void BM_SippWholeCall(benchmark::State& state) {
  Answerer sipp;
  const int kCalls = 200;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = testsupport::RunProgramWithin(
        {"sipp", "127.0.0.1:" + std::to_string(sipp.port()), "-sn", "uac", "-i", "127.0.0.1", "-p",
         std::to_string(testsupport::FreeLoopbackUdpPort()), "-m", std::to_string(kCalls), "-l", "1", "-r", "10000",
         "-d", "0", "-nostdin"},
        std::chrono::seconds(120));
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (status != 0) {
      state.SkipWithError("sipp's calls failed");
      break;
    }
    state.SetIterationTime(ns / 1e9);
    state.counters["calls_per_s"] = kCalls / (ns / 1e9);
    state.counters["call_mean_ns"] = ns / kCalls;
    g_sipp_call_ns = ns / kCalls;
  }
}

BENCHMARK(BM_EngineWholeCall)->UseRealTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SippWholeCall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void Verdict() {
  const bool met = g_sipp_call_ns > 0 && g_setup_p50_ns <= 2 * g_sipp_call_ns;
  std::printf("verdict: engine set-up p50 %.0f ns against sipp's whole call %.0f ns: %s (target 2x)\n",
              g_setup_p50_ns, g_sipp_call_ns, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, Verdict); }
