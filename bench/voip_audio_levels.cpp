// VOIP_AUDIO_LEVEL notifications per second from the level timer's expiry to
// a reader of the real <norv> socket (the audio controller's path: the timer
// posts a task, the task samples the engine and sends), against a timer of
// the same period writing the same framed text on the same socket directly
// through the bridge. Both sides take turns in one run, on one connection,
// with a 1 ms period; each turn counts kNotifications arrivals. The verdict
// line takes the median ratio of the direct rate to the controller's.
// Target: within 2x.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "EventCounter.h"
#include "VerdictMain.h"
#include "controller/ProxyController.h"
#include "log/LogEngine.h"
#include "net/IOThread.h"
#include "support/IdleVoip.h"
#include "support/LoopbackParticipant.h"
#include "support/LoopbackPort.h"
#include "utilities/GenericTimer.h"
#include "utilities/ThreadPool.h"
#include "voip/AudioController.h"
#include "voip/VoipEngineMgr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 2.0;
constexpr int kNotifications = 200;
constexpr int kRepetitions = 7;
const std::string kLevels =
    "<norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id><action></action><param><loudspeaker>0"
    "</loudspeaker><mic>0</mic></param></res></norv>\n";

void Send(int fd, const std::string& text) {
  const std::string framed = text + std::string(1, '\0');
  ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
}

// Reads NUL-framed messages, counting level notifications and other replies.
void Read(int fd, bench::EventCounter* levels, bench::EventCounter* others) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      (pending.compare(0, end, kLevels) == 0 ? levels : others)->Add();
      pending.erase(0, end + 1);
    }
  }
}

std::vector<double>& Ratios() {
  static std::vector<double> ratios;
  return ratios;
}

void LevelsVsDirectWrites(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  // The bridge forwards error lines through the process's log engine; it has
  // no handler here, so nothing is written.
  norv::log::LogEngine logEngine;
  if (!ThreadPool::Instance().IsStarted()) ThreadPool::Instance().Start(7, 0, {});
  norv::impl::VoipEngineMgr::Instance().SetEngineMaker([] { return std::make_shared<testsupport::IdleVoip>(); });
  auto io = StartIOThread(IOThread::REACTOR);
  ProxyController::Options options;
  options.firstUiPort = static_cast<unsigned short>(testsupport::FreeLoopbackPort());
  options.policyPort = static_cast<unsigned short>(testsupport::FreeLoopbackPort());
  options.webUiDomains = {"meet.example.com"};
  options.makeAudioController = [] { return std::make_shared<AudioController>(); };
  auto controller = std::make_shared<ProxyController>("bench", options);
  controller->Init();
  const int fd = testsupport::ConnectLoopback(controller->GetUiPort());
  bench::EventCounter levels;
  bench::EventCounter others;
  std::thread reader(Read, fd, &levels, &others);
  // The engine exists from the capability query on.
  std::uint64_t replies = others.Get() + 1;
  Send(fd, "<norv><req><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param></param></req></norv>");
  others.WaitFor(replies);
  // Everything sent before has arrived once the state answer has.
  const auto drain = [&] {
    const std::uint64_t next = others.Get() + 1;
    Send(fd, "<norv><req><type>COMMAND</type><id>VOIP_STATE</id><param></param></req></norv>");
    others.WaitFor(next);
  };
  double rates[2] = {0, 0};
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      const std::uint64_t first = levels.Get();
      std::unique_ptr<norv_timer::generic_timer> direct;
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        direct = std::make_unique<norv_timer::generic_timer>([&controller] { controller->SendToUi(kLevels, -1); }, 1);
        direct->Start();
      } else {
        Send(fd, "<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>start</param>"
                 "<timer>1</timer></req></norv>");
      }
      levels.WaitFor(first + kNotifications);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      rates[which] = kNotifications / seconds;
      if (which == 0) {
        direct->Stop();
      } else {
        Send(fd, "<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>stop</param></req>"
                 "</norv>");
      }
      drain();
    }
  }
  state.counters["direct_per_s"] = rates[0];
  state.counters["controller_per_s"] = rates[1];
  const double ratio = rates[0] / rates[1];
  state.counters["ratio"] = ratio;
  Ratios().push_back(ratio);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  controller.reset();
  io->Stop();
  norv::impl::VoipEngineMgr::Instance().SetEngineMaker(nullptr);
}
BENCHMARK(LevelsVsDirectWrites)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// The last line: "verdict: VOIP_AUDIO_LEVEL 1.05x fewer per second than direct
// writes (7 repetitions 1.01..1.09); within 2x".
void PrintVerdict() {
  std::vector<double>& ratios = Ratios();
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("verdict: VOIP_AUDIO_LEVEL %.2fx fewer per second than direct writes (%zu repetitions %.2f..%.2f); %s "
              "%.0fx\n",
              median, ratios.size(), ratios.front(), ratios.back(), median <= kTarget ? "within" : "NOT within",
              kTarget);
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
