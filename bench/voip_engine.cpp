// The VoIP manager's task thread against a bare io_context with a strand on
// one thread: post-to-run latency (p50/p99) and tasks per second, measured
// in the same run. The SIP stack's PostTask from another thread against
// su_task_execute of an empty function on a bare sofia root. The bytes a
// call's information takes against a bare std::map of the same keys, and the
// bytes of an idle engine (started, no call; the C++ heap only: the SIP
// library's own allocations are not counted). A SIP session's construction
// (address, ports, its user agent and parameters) against a bare nua_create
// with the same tags on the same loop, and a session's bytes (C++ heap only).

#include <benchmark/benchmark.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "voip/CallInfo.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineMgr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBurst = 1000;

// Heap bytes asked for while counting is on.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_bytes{0};

}  // namespace

// Counted replacements of the global allocation functions. GCC takes a free of
// what operator new returned for a mismatch; here both sides are malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The baseline: what the manager's queue is made of, with nothing around it.
class BareStrand {
 public:
  BareStrand() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~BareStrand() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void Post(std::function<void()> task) { boost::asio::post(strand_, std::move(task)); }

 private:
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_{io_.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct ManagerPoster {
  void Post(std::function<void()> task) { norv::impl::VoipEngineMgr::Instance().PostTask(std::move(task)); }
};

// p50 and p99 of the samples, as counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto percentile = [&samples](double p) {
    return samples.empty()
               ? 0.0
               : samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  state.counters["p50_ns"] = percentile(0.50);
  state.counters["p99_ns"] = percentile(0.99);
}

template <typename Poster>
void Latency(benchmark::State& state, Poster& poster) {
  std::vector<double> samples;
  for (auto _ : state) {
    std::promise<Clock::time_point> ran;
    auto done = ran.get_future();
    const auto posted = Clock::now();
    poster.Post([&ran] { ran.set_value(Clock::now()); });
    samples.push_back(std::chrono::duration<double, std::nano>(done.get() - posted).count());
  }
  ReportPercentiles(state, samples);
}

template <typename Poster>
void Throughput(benchmark::State& state, Poster& poster) {
  for (auto _ : state) {
    std::atomic<int> left{kBurst};
    std::promise<void> finished;
    auto done = finished.get_future();
    for (int i = 0; i < kBurst; ++i) {
      poster.Post([&left, &finished] {
        if (left.fetch_sub(1) == 1) finished.set_value();
      });
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_ManagerPostTaskLatency(benchmark::State& state) {
  ManagerPoster poster;
  Latency(state, poster);
}
void BM_BareStrandPostLatency(benchmark::State& state) {
  BareStrand poster;
  Latency(state, poster);
}
void BM_ManagerPostTaskThroughput(benchmark::State& state) {
  ManagerPoster poster;
  Throughput(state, poster);
}
void BM_BareStrandPostThroughput(benchmark::State& state) {
  BareStrand poster;
  Throughput(state, poster);
}

// The keys one call's record holds by its end, with values of typical length.
const std::vector<std::pair<std::string, std::string>>& CallKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"SipTransport", "TLS"},
      {"SipUri", "sip:room-4711@voice.example.org;transport=tls;FN=ber"},
      {"Location", "ber"},
      {"UserAgent", "Olvarin/Norv Zederid-Windows"},
      {"Os", "Windows"},
      {"RtpOverUdp", "1"},
      {"RtpTransport", "UDP;MUX"},
      {"CallId", "a84b4c76e66710-1c2d3e4f@192.0.2.10"},
      {"CallStart", "2026-12-15T14:00:00"},
      {"Report-rev", "0.1"},
      {"CallTerminateCode", "200"},
      {"CallTerminateMsg", "Normal hangup"},
      {"CallDuration", "3600"},
      {"ProgramVersion", "4.2.0.123"},
      {"SendCodec", "G722 16000"},
      {"RecordingDevice", "Built-in Microphone;USB Headset"},
      {"PlayoutDevice", "Built-in Speakers;USB Headset"},
      {"RtpTxPackets", "180000"},
      {"PacketLoss", "2"},
      {"PacketLoss-max", "14"},
      {"PacketLossTotal", "311"},
      {"PacketLossNetwork", "290"},
      {"Jitter", "12"},
      {"Jitter-max", "48"},
      {"Jitter-avg", "9"},
      {"ERLE-avg", "27"},
      {"RTT-max", "210"},
      {"RTT-avg", "64"},
      {"ConsecutiveLossCnt", "3"},
      {"CumulativeLost", "311"},
      {"RxTxStatus", "ok"},
      {"TimeOffset", "0"},
      {"JitterBuffer", "60"},
  };
  return keys;
}

// Heap bytes asked for while fill builds its record, plus nothing else: the
// record's own object and every node and text it allocates.
template <typename Fill>
std::size_t BytesOf(Fill fill) {
  g_bytes = 0;
  g_counting = true;
  std::size_t bytes = 0;
  fill([&bytes] {
    g_counting = false;
    bytes = g_bytes;
  });
  return bytes;
}

// Bytes of a record of type Record filled with the call's keys by set.
template <typename Record, typename SetValue>
void RecordBytes(benchmark::State& state, SetValue set) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = BytesOf([&set](auto measure) {
      auto record = std::make_shared<Record>();
      for (const auto& [key, value] : CallKeys()) set(*record, key, value);
      measure();
      benchmark::DoNotOptimize(record);
    });
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["keys"] = static_cast<double>(CallKeys().size());
}

void BM_CallInfoBytes(benchmark::State& state) {
  RecordBytes<norv::CallInfo>(state, [](norv::CallInfo& info, const std::string& key,
                                        const std::string& value) { info.Set(key, value); });
}

void BM_BareMapBytes(benchmark::State& state) {
  using Map = std::map<std::string, std::string>;
  RecordBytes<Map>(state,
                   [](Map& map, const std::string& key, const std::string& value) { map[key] = value; });
}

// A sofia event loop on its own thread with nothing around it.
class BareRoot {
 public:
  BareRoot() {
    std::promise<su_root_t*> made;
    auto root = made.get_future();
    thread_ = std::thread([this, &made] {
      su_init();
      su_root_t* r = su_root_create(nullptr);
      su_root_threading(r, 1);
      made.set_value(r);
      while (!stop_) su_root_step(r, 100);
      su_root_destroy(r);
      su_deinit();
    });
    root_ = root.get();
  }
  ~BareRoot() {
    stop_ = true;
    su_task_wakeup(su_root_task(root_));
    thread_.join();
  }
  void Post() {
    su_task_execute(
        su_root_task(root_), [](void*) { return 0; }, nullptr, nullptr);
  }

 private:
  std::atomic<bool> stop_{false};
  su_root_t* root_ = nullptr;
  std::thread thread_;
};

// Calls post once per iteration; p50/p99 of the call, which returns once the
// function has run on the loop's thread.
template <typename PostOne>
void SyncLatency(benchmark::State& state, PostOne post) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    post();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  ReportPercentiles(state, samples);
}

std::shared_ptr<norv::impl::SipImpl> StartSip(const std::shared_ptr<norv::impl::Waiter>& waiter) {
  testsupport::RecordingRtpEngine::Install(std::make_shared<testsupport::MediaCallLog>());
  return std::static_pointer_cast<norv::impl::SipImpl>(
      norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter));
}

void BM_SipPostTaskLatency(benchmark::State& state) {
  auto waiter = std::make_shared<norv::impl::Waiter>(false);
  auto sip = StartSip(waiter);
  SyncLatency(state, [&sip] { sip->PostTask([] {}); });
  sip->Shutdown();
  waiter->Wait();
  testsupport::RecordingRtpEngine::Uninstall();
}

void BM_BareSofiaTaskExecuteLatency(benchmark::State& state) {
  BareRoot root;
  SyncLatency(state, [&root] { root.Post(); });
}

void BM_IdleEngineBytes(benchmark::State& state) {
  testsupport::RecordingRtpEngine::Install(std::make_shared<testsupport::MediaCallLog>());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::shared_ptr<norv::impl::VoipEngine> engine;
    bytes = BytesOf([&engine](auto measure) {
      engine = std::make_shared<norv::impl::VoipEngine>();
      engine->Init();
      measure();
    });
    engine->Shutdown();
    engine->WaitForHangup();
  }
  testsupport::RecordingRtpEngine::Uninstall();
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Samples the construction only; each session is dropped (its user agent
// shut down) outside the timing.
void BM_SipSessionConstruction(benchmark::State& state) {
  auto waiter = std::make_shared<norv::impl::Waiter>(false);
  auto sip = StartSip(waiter);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto session = sip->CreateSipSession("sip:room@127.0.0.1", false);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  ReportPercentiles(state, samples);
  sip->Shutdown();
  waiter->Wait();
  testsupport::RecordingRtpEngine::Uninstall();
}

// A bare user agent on the stack's loop: its shutdown ends in this callback.
void OnBareNuaEvent(nua_event_t event, int status, char const*, nua_t*, nua_magic_t* magic, nua_handle_t*,
                    nua_hmagic_t*, sip_t const*, tagi_t[]) {
  if (event == nua_r_shutdown && status >= 200) static_cast<std::promise<void>*>(magic)->set_value();
}

void BM_BareNuaCreate(benchmark::State& state) {
  auto waiter = std::make_shared<norv::impl::Waiter>(false);
  auto sip = StartSip(waiter);
  // The certificate folder a session uses.
  const std::string certificates = norv::impl::SipImpl::SipSessionImpl::PrepareCertificateFolder("");
  std::vector<double> samples;
  for (auto _ : state) {
    std::promise<void> shutDown;
    nua_t* nua = nullptr;
    const auto start = Clock::now();
    sip->PostTask([&] {
      nua = nua_create(sip->GetRoot(), &OnBareNuaEvent, &shutDown, NUTAG_URL("sip:127.0.0.1:0"),
                       NUTAG_SIPS_URL("sips:127.0.0.1:0"),
                       TPTAG_TLS_VERIFY_POLICY(TPTLS_VERIFY_OUT | TPTLS_VERIFY_SUBJECTS_OUT),
                       TPTAG_KEEPALIVE(20000), TPTAG_TLS_VERIFY_POLICY(TPTLS_VERIFY_OUT | TPTLS_VERIFY_SUBJECTS_OUT),
                       SOATAG_AF(SOA_AF_IP4_ONLY), NTATAG_TLS_RPORT(1), NTATAG_CLIENT_RPORT(1), NTATAG_TCP_RPORT(1),
                       TPTAG_LOG(0), NUTAG_SESSION_REFRESHER(3), NUTAG_UPDATE_REFRESH(0), NUTAG_SESSION_TIMER(0),
                       NUTAG_MIN_SE(0), NUTAG_REFRESH_WITHOUT_SDP(0), TPTAG_KEEPALIVE(30000),
                       TPTAG_PINGPONG(45000), TPTAG_CERTIFICATE(certificates.c_str()), TPTAG_TLS_VERIFY_DEPTH(9),
                       TAG_END());
      nua_set_params(nua, NUTAG_USER_AGENT("Olvarin/Norv Zederid-Windows"), TAG_END());
      nua_set_params(nua, SOATAG_AF(SOA_AF_IP4_ONLY), TAG_END());
    });
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    state.PauseTiming();
    sip->PostTask([nua] { nua_shutdown(nua); });
    shutDown.get_future().wait();
    sip->PostTask([nua] { nua_destroy(nua); });
    state.ResumeTiming();
  }
  ReportPercentiles(state, samples);
  sip->Shutdown();
  waiter->Wait();
  testsupport::RecordingRtpEngine::Uninstall();
}

void BM_SipSessionBytes(benchmark::State& state) {
  auto waiter = std::make_shared<norv::impl::Waiter>(false);
  auto sip = StartSip(waiter);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::shared_ptr<norv::impl::SipSession> session;
    bytes = BytesOf([&](auto measure) {
      session = sip->CreateSipSession("sip:room@127.0.0.1", false);
      measure();
    });
    session.reset();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  sip->Shutdown();
  waiter->Wait();
  testsupport::RecordingRtpEngine::Uninstall();
}

}  // namespace

BENCHMARK(BM_ManagerPostTaskLatency)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_BareStrandPostLatency)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_ManagerPostTaskThroughput)->UseRealTime();
BENCHMARK(BM_BareStrandPostThroughput)->UseRealTime();
BENCHMARK(BM_SipPostTaskLatency)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_BareSofiaTaskExecuteLatency)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_CallInfoBytes);
BENCHMARK(BM_BareMapBytes);
BENCHMARK(BM_IdleEngineBytes)->Iterations(20);
BENCHMARK(BM_SipSessionConstruction)->UseRealTime()->Iterations(200);
BENCHMARK(BM_BareNuaCreate)->UseRealTime()->Iterations(200);
BENCHMARK(BM_SipSessionBytes)->Iterations(20);
