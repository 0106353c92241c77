// A call's set-up (INVITE to its 200, which the stack acknowledges) from
// sofia-sip to sipp over TCP through the SIP pipe adapter, the localhost
// proxy, a MUX channel of the process-wide client transport and the test
// transport server's relay, against the same set-up straight over TCP to
// the same sipp, both alternately in every iteration on one sofia loop. The
// same iteration also times one round trip of a SIP-sized message through a
// bare localhost pipe over the same relay to an echo, the yardstick of the
// verdict: the pipe may add at most that much per message.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "VerdictMain.h"
#include "support/ChildProcess.h"
#include "support/FakeMuxServer.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "transport/GetClientTransport.h"
#include "transport/NorvTransportBridge.h"
#include "voip/SipPipeAdapter.h"

namespace {

using namespace bench::loopback;
using Clock = std::chrono::steady_clock;

double g_piped = 0, g_direct = 0, g_pipeTrip = 0;

// Sends back what it reads, on one connection.
class Echo {
 public:
  Echo() : listener_(Listen(port_)), thread_([this] { Run(); }) {}
  ~Echo() {
    ::shutdown(listener_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Run() {
    fd_ = Accept(listener_);
    char data[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n <= 0 || !SendAll(fd_, data, static_cast<std::size_t>(n))) return;
    }
  }
  std::uint16_t port_ = 0;
  int listener_;
  int fd_ = -1;
  std::thread thread_;
};

struct Answer {
  int status = 0;
};

void OnEvent(nua_event_t event, int status, char const*, nua_t*, nua_magic_t* magic, nua_handle_t*, nua_hmagic_t*,
             sip_t const*, tagi_t[]) {
  auto* answer = static_cast<Answer*>(magic);
  if ((event == nua_r_invite || event == nua_r_bye || event == nua_r_shutdown) && status >= 200)
    answer->status = status;
}

const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// sipp answers each call and its end.
std::string AnswerScenario() {
  namespace sipp = testsupport::sipp;
  return sipp::Scenario("answer", "  <recv request=\"INVITE\"/>\n" + sipp::kAnswerInvite +
                                      "  <recv request=\"ACK\"/>\n" + sipp::kAnswerBye);
}

// The stack on this thread's sofia loop, with or without the adapter as its
// outbound proxy.
class Agent {
 public:
  Agent(su_root_t* root, const std::string& proxy) : root_(root) {
    nua_ = nua_create(root, &OnEvent, &answer_, NUTAG_URL("sip:127.0.0.1:0"),
                      TAG_IF(!proxy.empty(), NUTAG_PROXY(proxy.c_str())), TAG_END());
    if (nua_ == nullptr) throw std::runtime_error("nua_create");
  }
  ~Agent() {
    answer_.status = 0;
    nua_shutdown(nua_);
    Wait();
    nua_destroy(nua_);
  }
  // The time from INVITE to its 200; the call is then ended, untimed.
  double SetUp(const std::string& target) {
    answer_.status = 0;
    const auto start = Clock::now();
    nua_handle_t* handle = nua_handle(nua_, nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
    nua_invite(handle, NUTAG_URL(target.c_str()), SOATAG_USER_SDP_STR(kSdp), TAG_END());
    if (Wait() != 200) throw std::runtime_error("INVITE not answered with 200");
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    answer_.status = 0;
    nua_bye(handle, TAG_END());
    Wait();
    nua_handle_destroy(handle);
    return took;
  }

 private:
  int Wait() {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (answer_.status == 0 && Clock::now() < limit) su_root_step(root_, 100);
    return answer_.status;
  }
  su_root_t* root_;
  nua_t* nua_ = nullptr;
  Answer answer_;
};

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_CallSetUpThroughThePipeAndDirect(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string scenario = dir.Write("answer.xml", AnswerScenario());
  std::uint16_t sippPort = 0;
  ::close(Listen(sippPort));
  testsupport::ChildProcess sipp({"sh", "-c",
                                  "exec sipp -sf '" + scenario + "' -t t1 -i 127.0.0.1 -p " +
                                      std::to_string(sippPort) + " -nostdin >/dev/null 2>&1"});
  // Ready once it accepts.
  for (int tries = 0;; ++tries) {
    try {
      ::close(Connect(sippPort));
      break;
    } catch (const std::runtime_error&) {
      if (tries > 600) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  testsupport::FakeMuxServer server;
  server.SetRelay(true);
  server.MapTarget("sipp.invalid", 5060, sippPort);
  Echo echo;
  server.MapTarget("echo.invalid", 7, echo.port());

  NorvTransportServerConfig config{};
  config.server_host = "127.0.0.1";
  config.server_port = server.port();
  config.allowed_kinds = 1;
  norv::impl::SipPipeAdapter adapter(config, {"sipp.invalid", 5060, false}, nullptr, 0);
  if (!adapter.Start()) throw std::runtime_error("adapter");

  // The yardstick's pipe.
  NorvTransportPipeDefinition definition{};
  definition.server_config = config;
  definition.host = "echo.invalid";
  definition.port = 7;
  definition.protocol = 1;
  unsigned char id[NORV_TRANSPORT_PIPE_ID_SIZE];
  char address[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
  if (NorvTransportDefineLocalhostPipe(id, &definition) != 1 || NorvTransportGetLocalhostProxyAddress(address) != 1)
    throw std::runtime_error("pipe");
  const int pipe = Connect(static_cast<std::uint16_t>(std::atoi(address + NORV_TRANSPORT_PROXY_PORT_OFFSET)));
  SendAll(pipe, reinterpret_cast<const char*>(id), sizeof id);
  std::string message(600, 'x');

  su_root_t* root = su_root_create(nullptr);
  {
    Agent piped(root, adapter.ProxyUri());
    Agent direct(root, "");
    const std::string pipedTarget = "sip:ua@sipp.invalid;transport=tcp";
    const std::string directTarget = "sip:ua@127.0.0.1:" + std::to_string(sippPort) + ";transport=tcp";
    // The connections and the channel open before the timing.
    piped.SetUp(pipedTarget);
    direct.SetUp(directTarget);
    std::vector<double> pipedTimes, directTimes, pipeTrips;
    for (auto _ : state) {
      pipedTimes.push_back(piped.SetUp(pipedTarget));
      directTimes.push_back(direct.SetUp(directTarget));
      const auto start = Clock::now();
      if (!SendAll(pipe, message.data(), message.size()) || !ReadAll(pipe, &message[0], message.size()))
        throw std::runtime_error("pipe round trip");
      pipeTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    g_piped = Median(pipedTimes);
    g_direct = Median(directTimes);
    g_pipeTrip = Median(pipeTrips);
    state.counters["piped_us"] = g_piped;
    state.counters["direct_us"] = g_direct;
    state.counters["pipe_round_trip_us"] = g_pipeTrip;
  }
  su_root_destroy(root);
  ::close(pipe);
  adapter.Stop();
  norv::transport::ResetClientTransport();
}

void PrintVerdict() {
  const double extra = g_piped - g_direct;
  std::printf("verdict: the pipe adds %.0f us to a call's set-up (%.0f us against %.0f us direct); one localhost "
              "pipe round trip takes %.0f us: %s\n",
              extra, g_piped, g_direct, g_pipeTrip, extra <= g_pipeTrip ? "within" : "over");
}

}  // namespace

BENCHMARK(BM_CallSetUpThroughThePipeAndDirect)->UseRealTime()->Iterations(200);

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, &PrintVerdict); }
