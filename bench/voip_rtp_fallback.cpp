// Moving a call's media to the transport library: from the media side's
// report that no RTP arrives to the replacement media session's StartSend
// (the MUX connection completing at once, the re-INVITE answered by a
// loopback peer), against the media start of a fresh call, from Call to its
// media session's StartSend, in the same run. p50/p99 of each. Target: the
// move no slower than the fresh start.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/UdpSocket.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngineConfig.h"
#include "voip/Waiter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Session = norv::impl::SipImpl::SipSessionImpl;
using testsupport::RecordingRtpSession;

// A called party on 127.0.0.1 that answers every INVITE (a re-INVITE too)
// with 200 and an audio answer, and every BYE with 200, on its own thread.
class AnsweringPeer {
 public:
  AnsweringPeer() : thread_([this] { Serve(); }) {}
  ~AnsweringPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string Target() const { return "sip:room@127.0.0.1:" + std::to_string(socket_.port()); }

 private:
  void Serve() {
    while (!stop_) {
      const testsupport::UdpSocket::Datagram request = socket_.Receive(std::chrono::milliseconds(50));
      if (!request.ok) continue;
      const std::string& text = request.bytes;
      if (text.rfind("ACK ", 0) == 0 || text.rfind("SIP/2.0", 0) == 0) continue;
      socket_.SendTo("127.0.0.1", request.fromPort, Answer(text, text.rfind("INVITE ", 0) == 0));
    }
  }
  std::string Answer(const std::string& request, bool withSdp) const {
    std::istringstream lines(request);
    std::string line, reply = "SIP/2.0 200 OK\r\n";
    while (std::getline(lines, line) && line != "\r") {
      for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
        if (line.rfind(name, 0) == 0) reply += line + "\n";
      }
      if (line.rfind("To:", 0) == 0) {
        reply += line.find(";tag=") == std::string::npos ? line.substr(0, line.size() - 1) + ";tag=peer\r\n"
                                                        : line + "\n";
      }
    }
    reply += "Contact: <sip:127.0.0.1:" + std::to_string(socket_.port()) + ">\r\n";
    if (!withSdp) return reply + "Content-Length: 0\r\n\r\n";
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    return reply + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
           sdp;
  }

  testsupport::UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ReportPercentiles(benchmark::State& state, const std::string& name, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto percentile = [&samples](double p) {
    return samples.empty() ? 0.0
                           : samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  state.counters[name + "_p50_ns"] = percentile(0.50);
  state.counters[name + "_p99_ns"] = percentile(0.99);
}

double Since(Clock::time_point start) { return std::chrono::duration<double, std::nano>(Clock::now() - start).count(); }

void BM_FallbackAgainstFreshStart(benchmark::State& state) {
  norv::impl::VoipEngineConfig::Instance().Update([](norv::impl::VoipEngineSettings& f) {
    f.stun_servers_.clear();
    f.sip_local_ip_addr_ = "127.0.0.1";
    f.transport_server_address_ = "127.0.0.1";
    f.transport_server_port_ = 1;
  });
  auto media = std::make_shared<testsupport::MediaCallLog>();
  testsupport::RecordingRtpEngine::Install(media);
  auto waiter = std::make_shared<norv::impl::Waiter>(false);
  auto sip = std::static_pointer_cast<norv::impl::SipImpl>(norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter));
  AnsweringPeer peer;
  std::vector<double> fresh;
  std::vector<double> moved;
  for (auto _ : state) {
    media->Clear();
    auto session = std::static_pointer_cast<Session>(sip->CreateSipSession(peer.Target(), false));
    const std::string first = std::static_pointer_cast<RecordingRtpSession>(session->GetRtpSession())->Name();
    auto start = Clock::now();
    session->Call(peer.Target(), {});
    if (!media->WaitFor(first + ".StartSend()")) {
      state.SkipWithError("no media start");
      break;
    }
    fresh.push_back(Since(start));
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!session->IsActive() && Clock::now() < limit) std::this_thread::yield();

    start = Clock::now();
    session->Notify(norv::impl::SipSession::NOTIFY_NO_RTP_IN_CALL);
    std::shared_ptr<RecordingRtpSession> replacement;
    // The MUX connection completes as soon as it is asked for.
    bool connected = false;
    while (!connected && Clock::now() < limit + std::chrono::seconds(10)) {
      replacement = std::static_pointer_cast<RecordingRtpSession>(session->GetRtpSession());
      connected = replacement && replacement->Name() != first && replacement->CompleteMux(true);
      if (!connected) std::this_thread::yield();
    }
    if (!connected || !media->WaitFor(replacement->Name() + ".StartSend()")) {
      state.SkipWithError("no media start after the move");
      break;
    }
    moved.push_back(Since(start));
    session->Hangup(1004, "done");
    session->WaitForCallEnded();
    replacement.reset();
    session.reset();
    // The session keeps itself until its agent is gone; the next needs room.
    while (Session::InstanceCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ReportPercentiles(state, "fresh_start", fresh);
  ReportPercentiles(state, "fallback", moved);
  sip->Shutdown();
  waiter->Wait();
  testsupport::RecordingRtpEngine::Uninstall();
}

}  // namespace

BENCHMARK(BM_FallbackAgainstFreshStart)->UseRealTime()->Iterations(100);

BENCHMARK_MAIN();
