// How soon a new sound device reaches the device-change listener's
// callback, against `pactl subscribe` printing the same event, both on a
// private sound server and both started by `pactl load-module
// module-null-sink`. The verdict line compares the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "VerdictMain.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/PulseAudioServer.h"
#include "voip/DevEventHandler.h"

namespace {

using norv::impl::DevEventHandler;
using Clock = std::chrono::steady_clock;

std::vector<double> g_ratios;

// The names the callback was called with.
class Seen {
 public:
  void Add(const std::string& id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids_.push_back(id);
    }
    changed_.notify_all();
  }
  bool WaitFor(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit,
                             [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Reads until the text holds count of what.
bool ReadUntilCount(testsupport::ChildProcess& process, const std::string& what, size_t count) {
  const auto deadline = Clock::now() + testsupport::kHangLimit;
  while (Count(process.output(), what) < count) {
    if (Clock::now() > deadline) return false;
    if (!process.ReadAtLeast(process.output().size() + 1, testsupport::kHangLimit)) return false;
  }
  return true;
}

// Starts loading a null sink; the module's number once pactl has printed it.
struct Load {
  explicit Load(const std::string& sink)
      : pactl({"pactl", "load-module", "module-null-sink", "sink_name=" + sink}) {}
  std::string Module() {
    if (!pactl.ReadUntil("\n", testsupport::kHangLimit)) return "";
    return pactl.output().substr(0, pactl.output().find('\n'));
  }
  testsupport::ChildProcess pactl;
};

void DeviceEventVerdict(benchmark::State& state) {
  testsupport::PulseAudioServer server;
  if (!server.ok()) {
    state.SkipWithError(server.log().c_str());
    return;
  }
  Seen seen;
  std::shared_ptr<DevEventHandler> handler;
  try {
    handler = DevEventHandler::GetNewInstance();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  handler->SetCallback([&seen](DevEventHandler::DeviceChangeType, const std::string& id) { seen.Add(id); });
  // Line-buffered: pactl keeps a pipe's output otherwise.
  testsupport::ChildProcess subscribe({"stdbuf", "-oL", "pactl", "subscribe"});
  // pactl prints nothing once it has subscribed: changes of the test sink's
  // volume tell when it listens.
  bool listening = false;
  for (int volume = 50; !listening && volume < 100; ++volume) {
    server.Pactl({"set-sink-volume", testsupport::PulseAudioServer::kSink, std::to_string(volume) + "%"});
    listening = subscribe.ReadUntil("Event 'change' on sink", std::chrono::milliseconds(200));
  }
  if (!listening) {
    state.SkipWithError("pactl subscribe printed nothing");
    return;
  }
  const std::string newSink = "Event 'new' on sink";
  size_t sinksSeen = 0;
  std::vector<double> ours, theirs;
  int round = 0;
  for (auto _ : state) {
    const std::string mine = "bench_ours_" + std::to_string(round);
    const std::string its = "bench_pactl_" + std::to_string(round);
    ++round;
    const auto t0 = Clock::now();
    Load first(mine);
    const bool heard = seen.WaitFor(mine);
    const auto t1 = Clock::now();
    // Its own line of our sink, before timing the next.
    const bool printed = ReadUntilCount(subscribe, newSink, ++sinksSeen);
    const auto t2 = Clock::now();
    Load second(its);
    const bool printedToo = ReadUntilCount(subscribe, newSink, ++sinksSeen);
    const auto t3 = Clock::now();
    const std::string a = first.Module(), b = second.Module();
    if (!heard || !printed || !printedToo || a.empty() || b.empty()) {
      state.SkipWithError("an event did not arrive");
      return;
    }
    server.Pactl({"unload-module", a});
    server.Pactl({"unload-module", b});
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double oursMs = ours[ours.size() / 2], theirsMs = theirs[theirs.size() / 2];
  state.counters["callback_ms"] = oursMs;
  state.counters["pactl_subscribe_ms"] = theirsMs;
  state.counters["ratio"] = oursMs / theirsMs;
  g_ratios.push_back(oursMs / theirsMs);
}
BENCHMARK(DeviceEventVerdict)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

void PrintVerdict() {
  if (g_ratios.empty()) return;
  std::sort(g_ratios.begin(), g_ratios.end());
  const double median = g_ratios[g_ratios.size() / 2];
  std::printf(
      "verdict: a new sink reaches the callback in %.2fx the time pactl subscribe takes to print it (median of %zu, "
      "min %.2f, max %.2f; target at most 2x): %s\n",
      median, g_ratios.size(), g_ratios.front(), g_ratios.back(), median <= 2.0 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
