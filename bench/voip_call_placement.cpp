// Placing a call: from a SIP session's Call (no STUN) to the INVITE's first
// byte at a loopback UDP socket, p50/p99, against a bare user agent on the
// same SIP loop sending nua_invite with an offer of the same shape, once on
// one agent kept for every INVITE and once on a fresh agent per INVITE, as a
// session has. Each INVITE is refused with 486 outside the timing so the call
// ends at once. Target: the session within 2x of the bare fresh agent.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngineConfig.h"
#include "voip/Waiter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Session = norv::impl::SipImpl::SipSessionImpl;

void ReportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto percentile = [&samples](double p) {
    return samples.empty() ? 0.0
                           : samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  state.counters["p50_ns"] = percentile(0.50);
  state.counters["p99_ns"] = percentile(0.99);
}

// The called party: a UDP socket on 127.0.0.1 that refuses every INVITE.
class Callee {
 public:
  Callee() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::string Target() const { return "sip:room@127.0.0.1:" + std::to_string(port_); }
  // Blocks until the next INVITE arrives; false after 10 s without one.
  bool AwaitInvite() {
    for (;;) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) return false;
      char buffer[65536];
      from_length_ = sizeof from_;
      const ssize_t got = recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from_),
                                   &from_length_);
      if (got <= 0) return false;
      last_.assign(buffer, static_cast<size_t>(got));
      if (last_.rfind("INVITE ", 0) == 0) return true;
    }
  }
  // Answers the last INVITE with 486.
  void Refuse() {
    std::istringstream lines(last_);
    std::string line, reply = "SIP/2.0 486 Busy Here\r\n";
    while (std::getline(lines, line) && line != "\r") {
      for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
        if (line.rfind(name, 0) == 0) reply += line + "\n";
      }
      if (line.rfind("To:", 0) == 0) reply += line.substr(0, line.size() - 1) + ";tag=busy\r\n";
    }
    reply += "Content-Length: 0\r\n\r\n";
    sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from_), from_length_);
  }

 private:
  plat::UniqueFd socket_;
  uint16_t port_ = 0;
  std::string last_;
  sockaddr_storage from_{};
  socklen_t from_length_ = 0;
};

// One sample from start to the INVITE's arrival; false (the run marked
// failed) when none came.
bool TakeSample(benchmark::State& state, Clock::time_point start, Callee& callee, std::vector<double>& samples) {
  if (!callee.AwaitInvite()) {
    state.SkipWithError("no INVITE");
    return false;
  }
  samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  return true;
}

struct SipLoop {
  SipLoop() {
    norv::impl::VoipEngineConfig::Instance().Update([](norv::impl::VoipEngineSettings& f) {
      f.stun_servers_.clear();
      f.sip_local_ip_addr_ = "127.0.0.1";
    });
    media->SetCodecs({{0, 9, "G722", 16000, 1},
                      {1, 0, "PCMU", 8000, 1},
                      {2, 8, "PCMA", 8000, 1},
                      {3, 101, "telephone-event", 8000, 1}});
    testsupport::RecordingRtpEngine::Install(media);
    sip = std::static_pointer_cast<norv::impl::SipImpl>(norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter));
  }
  ~SipLoop() {
    sip->Shutdown();
    waiter->Wait();
    testsupport::RecordingRtpEngine::Uninstall();
  }
  std::shared_ptr<testsupport::MediaCallLog> media = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<norv::impl::Waiter> waiter = std::make_shared<norv::impl::Waiter>(false);
  std::shared_ptr<norv::impl::SipImpl> sip;
};

void BM_SessionCallToInvite(benchmark::State& state) {
  SipLoop loop;
  Callee callee;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::static_pointer_cast<Session>(loop.sip->CreateSipSession(callee.Target(), false));
    state.ResumeTiming();
    const auto start = Clock::now();
    session->Call(callee.Target(), {});
    if (!TakeSample(state, start, callee, samples)) break;
    state.PauseTiming();
    callee.Refuse();
    session->WaitForCallEnded();
    session.reset();
    // The session keeps itself until its agent is gone; the next needs room.
    while (Session::InstanceCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  ReportPercentiles(state, samples);
}

void OnBareEvent(nua_event_t event, int status, char const*, nua_t*, nua_magic_t* magic, nua_handle_t*,
                 nua_hmagic_t*, sip_t const*, tagi_t[]) {
  if (event == nua_r_shutdown && status >= 200) static_cast<std::promise<void>*>(magic)->set_value();
}

// An offer of the same shape as the session's.
std::string BareOffer() {
  Session::OfferParts parts{"9 0 8 101",
                            "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\n",
                            false,
                            "127.0.0.1",
                            20000,
                            20001,
                            "127.0.0.1"};
  return Session::ComposeOffer(parts);
}

// A user agent of its own on the SIP loop; shutDown is kept until it ends.
nua_t* MakeBareAgent(SipLoop& loop, std::promise<void>& shutDown) {
  nua_t* nua = nullptr;
  loop.sip->PostTask([&] {
    nua = nua_create(loop.sip->GetRoot(), &OnBareEvent, &shutDown, NUTAG_URL("sip:127.0.0.1:*"), TAG_END());
  });
  return nua;
}

void EndBareAgent(SipLoop& loop, nua_t* nua, std::promise<void>& shutDown) {
  loop.sip->PostTask([nua] { nua_shutdown(nua); });
  shutDown.get_future().wait();
  loop.sip->PostTask([nua] { nua_destroy(nua); });
}

// One timed INVITE from a new handle of nua, refused outside the timing;
// false when none arrived.
bool TimeBareInvite(benchmark::State& state, SipLoop& loop, Callee& callee, nua_t* nua, const std::string& offer,
                    std::vector<double>& samples) {
  const std::string target = callee.Target();
  nua_handle_t* handle = nullptr;
  const auto start = Clock::now();
  loop.sip->PostTask([&] {
    handle = nua_handle(nua, nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
    nua_invite(handle, SOATAG_USER_SDP_STR(offer.c_str()), SOATAG_RTP_SORT(0), SOATAG_RTP_SELECT(1),
               NUTAG_MEDIA_FEATURES(1), TAG_END());
  });
  if (!TakeSample(state, start, callee, samples)) return false;
  state.PauseTiming();
  callee.Refuse();
  loop.sip->PostTask([handle] { nua_handle_destroy(handle); });
  state.ResumeTiming();
  return true;
}

void BM_BareNuaInvite(benchmark::State& state) {
  SipLoop loop;
  Callee callee;
  const std::string offer = BareOffer();
  std::promise<void> shutDown;
  nua_t* nua = MakeBareAgent(loop, shutDown);
  if (nua == nullptr) {
    state.SkipWithError("nua_create");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    if (!TimeBareInvite(state, loop, callee, nua, offer, samples)) break;
  }
  ReportPercentiles(state, samples);
  EndBareAgent(loop, nua, shutDown);
}

// As each call's session does: the first INVITE of a user agent made for it,
// which costs the library far more than later ones.
void BM_BareNuaInviteFreshAgent(benchmark::State& state) {
  SipLoop loop;
  Callee callee;
  const std::string offer = BareOffer();
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    std::promise<void> shutDown;
    nua_t* nua = MakeBareAgent(loop, shutDown);
    if (nua == nullptr) {
      state.SkipWithError("nua_create");
      break;
    }
    state.ResumeTiming();
    const bool sampled = TimeBareInvite(state, loop, callee, nua, offer, samples);
    state.PauseTiming();
    EndBareAgent(loop, nua, shutDown);
    state.ResumeTiming();
    if (!sampled) break;
  }
  ReportPercentiles(state, samples);
}

}  // namespace

BENCHMARK(BM_SessionCallToInvite)->UseRealTime()->Iterations(200);
BENCHMARK(BM_BareNuaInvite)->UseRealTime()->Iterations(200);
BENCHMARK(BM_BareNuaInviteFreshAgent)->UseRealTime()->Iterations(200);

BENCHMARK_MAIN();
