// Remote control's feel: the time from a viewer's pointer or key event
// entering RemoteInput to the X event reaching a focused window of another
// client, against bare XTest requests with XSync on the same private Xvfb.
// The two sides alternate event by event in one run, so that whatever load
// the machine has weighs on both alike; each run is one repetition, and the
// verdict printed at the end takes the median over the repetitions of the
// ratio of the p50s. The remote path should stay within 2x of the bare one.
//
// Counters per side (bare_, remote_): p50 and p99 in microseconds, events
// per second one at a time, and waits_per_event, how often the injecting
// thread blocked (voluntary context switches) inside the call: the X round
// trips one event costs, which a loaded machine does not blur as it does the
// times. Run pinned: taskset -c 6,7.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VerdictMain.h"
#include "platform/Input.h"
#include "support/InputRecorder.h"
#include "support/XvfbServer.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/RemoteInput.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr double kTarget = 2.0;
constexpr int kEventsPerSide = 1500;
constexpr int kRepetitions = 9;

struct Desk {
  testsupport::XvfbServer server{testsupport::XvfbServer::Options{kWidth, kHeight, 24}};
  std::unique_ptr<testsupport::InputRecorder> recorder;
  std::unique_ptr<DesktopCapture> capture;
  std::unique_ptr<RemoteInput> input;
  // The bare side's own connection, as another client would have.
  Display* bare = nullptr;
  Clock::time_point now = Clock::now();
  bool blocked = false;
  RemoteInputSession session;

  Desk() {
    if (!server.ok()) return;
    recorder = std::make_unique<testsupport::InputRecorder>(server.display(), kWidth, kHeight);
    capture = std::make_unique<DesktopCapture>(DesktopCapture::Environment::ForDisplay(server.display()));
    capture->InitializeSharedArrea(0, IGUI::ALL_MONITORS);
    RemoteInput::Options options;
    const std::string display = server.display();
    options.openInput = [display] { return plat::input::Open(display); };
    options.clock = [this] { return now; };
    input = std::make_unique<RemoteInput>(options);
    session.enabled = true;
    session.blocked = &blocked;
    session.capture = capture.get();
    bare = XOpenDisplay(display.c_str());
    // Let the pointer rest past the pointer priority's period.
    input->CheckLocalMovement(session);
    now += std::chrono::seconds(3);
    input->CheckLocalMovement(session);
  }
  ~Desk() {
    if (bare != nullptr) XCloseDisplay(bare);
  }
  bool ok() const { return recorder && recorder->ok() && bare != nullptr; }
};

Desk& TheDesk() {
  static Desk desk;
  return desk;
}

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Reads the recording window on a thread of its own and notes when each
// event arrived, so that the latency ends when the event is seen, not when
// the injecting call returns.
class Arrivals {
 public:
  explicit Arrivals(testsupport::InputRecorder& recorder)
      : thread_([this, &recorder] {
          while (!stop_) {
            if (recorder.Next(std::chrono::milliseconds(50)).empty()) continue;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              ++count_;
              last_ = Clock::now();
            }
            changed_.notify_all();
          }
        }) {}
  ~Arrivals() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // When the n-th event arrived; nothing after the bound, which only ends
  // a hung run.
  std::optional<Clock::time_point> WaitFor(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
  Clock::time_point last_;
  std::thread thread_;
};

// One side's measurements within a run.
struct Side {
  std::vector<double> micros;
  long waits = 0;

  double Percentile(int percent) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, micros.size() * std::size_t(percent) / 100)];
  }
  void Report(benchmark::State& state, const std::string& name) {
    double total = 0;
    for (const double us : micros) total += us;
    state.counters[name + "_p50_us"] = Percentile(50);
    state.counters[name + "_p99_us"] = Percentile(99);
    state.counters[name + "_events_per_s"] = total > 0 ? double(micros.size()) * 1e6 / total : 0;
    state.counters[name + "_waits_per_event"] = double(waits) / double(micros.size());
  }
};

// Each repetition's p50 ratio, by benchmark, for the verdict.
std::map<std::string, std::vector<double>>& Ratios() {
  static std::map<std::string, std::vector<double>> ratios;
  return ratios;
}

enum class Order { kRemoteFirst, kAlternate };
enum { kBare = 0, kRemote = 1 };

// Pairs of bare(desk, i) and remote(desk, i), each followed by waiting
// until the recording window saw its event.
template <typename Bare, typename Remote>
void Interleave(benchmark::State& state, const char* name, Order order, Bare bare, Remote remote) {
  Desk& desk = TheDesk();
  if (!desk.ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Side sides[2];
  int i = 0;
  {
    Arrivals arrivals(*desk.recorder);
    const auto measure = [&](int which) {
      const std::uint64_t next = arrivals.Count() + 1;
      const auto start = Clock::now();
      const long switches = VoluntarySwitches();
      if (which == kBare) {
        bare(desk, i);
      } else {
        remote(desk, i);
      }
      sides[which].waits += VoluntarySwitches() - switches;
      const std::optional<Clock::time_point> seen = arrivals.WaitFor(next);
      if (!seen) return false;
      sides[which].micros.push_back(std::chrono::duration<double, std::micro>(*seen - start).count());
      return true;
    };
    for (auto _ : state) {
      const int first = order == Order::kAlternate && (i % 2) == 1 ? kBare : kRemote;
      if (!measure(first) || !measure(1 - first)) {
        state.SkipWithError(desk.blocked ? "remote input blocked" : "an event never arrived");
        return;
      }
      ++i;
    }
    // Presses and releases alternate: leave nothing held for the next run.
    if (i % 2 == 1) {
      measure(kRemote);
      measure(kBare);
    }
  }
  sides[kBare].Report(state, "bare");
  sides[kRemote].Report(state, "remote");
  const double ratio = sides[kRemote].Percentile(50) / sides[kBare].Percentile(50);
  state.counters["p50_ratio"] = ratio;
  Ratios()[name].push_back(ratio);
  state.SetItemsProcessed(static_cast<std::int64_t>(sides[kBare].micros.size() + sides[kRemote].micros.size()));
}

// A viewer's left button against a bare move and press of the right one:
// each side has a button of its own, so neither finds it already down. The
// bare move goes where the remote one left the pointer, so that the pointer
// priority does not take it for the local user's; hence the remote event
// comes first in each pair.
void PtrEventVsBareXTest(benchmark::State& state) {
  Interleave(
      state, "pointer", Order::kRemoteFirst,
      [](Desk& desk, int i) {
        XTestFakeMotionEvent(desk.bare, -1, 100 + i % 200, 100, CurrentTime);
        XTestFakeButtonEvent(desk.bare, 3, (i % 2) == 0, CurrentTime);
        XSync(desk.bare, False);
      },
      [](Desk& desk, int i) {
        desk.input->PtrEvent(desk.session, (i % 2) == 0 ? 1 : 0, static_cast<std::uint16_t>(100 + i % 200), 100);
      });
}
BENCHMARK(PtrEventVsBareXTest)->UseRealTime()->Iterations(kEventsPerSide)->Repetitions(kRepetitions);

// A viewer's 'b' against a bare 'n'.
void KeyEventVsBareXTest(benchmark::State& state) {
  KeyCode code = 0;
  if (TheDesk().ok()) code = XKeysymToKeycode(TheDesk().bare, 'n');
  Interleave(
      state, "key", Order::kAlternate,
      [code](Desk& desk, int i) {
        XTestFakeKeyEvent(desk.bare, code, (i % 2) == 0, CurrentTime);
        XSync(desk.bare, False);
      },
      [](Desk& desk, int i) { desk.input->KeyEvent(desk.session, (i % 2) == 0, 0, 'b'); });
}
BENCHMARK(KeyEventVsBareXTest)->UseRealTime()->Iterations(kEventsPerSide)->Repetitions(kRepetitions);

// The last line: "verdict: key p50 1.52x the bare injection (9
// repetitions 1.40..1.61); pointer ...; within 2x".
void PrintVerdict() {
  if (Ratios().empty()) return;
  std::string line = "verdict:";
  bool within = true;
  for (auto& [name, ratios] : Ratios()) {
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    within = within && median <= kTarget;
    char part[160];
    std::snprintf(part, sizeof part, " %s p50 %.2fx the bare injection (%zu repetitions %.2f..%.2f);", name.c_str(),
                  median, ratios.size(), ratios.front(), ratios.back());
    line += part;
  }
  line += within ? " within 2x" : " NOT within 2x";
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
