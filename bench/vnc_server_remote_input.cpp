// Remote control's feel: the time from a viewer's pointer or key event
// entering RemoteInput to the X event reaching a focused window of another
// client (p50 and p99 in microseconds; events per second, one at a time,
// as items/s),
// against bare XTest requests with XSync on the same private Xvfb in the
// same run. The remote path should stay within 2x of the bare one.
// waits_per_event counts how often the injecting thread blocked (voluntary
// context switches) inside the call: the X round trips one event costs,
// which a loaded machine does not blur as it does the times.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

struct Desk {
  testsupport::XvfbServer server{testsupport::XvfbServer::Options{kWidth, kHeight, 24}};
  std::unique_ptr<testsupport::InputRecorder> recorder;
  std::unique_ptr<DesktopCapture> capture;
  std::unique_ptr<RemoteInput> input;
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
  }

  // The bare runs move the pointer as a local user would: let it rest
  // past the pointer priority's period.
  void Rest() {
    input->CheckLocalMovement(session);
    now += std::chrono::seconds(3);
    input->CheckLocalMovement(session);
  }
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

void Report(benchmark::State& state, std::vector<double>& micros, long waits) {
  if (micros.empty()) return;
  state.counters["waits_per_event"] = double(waits) / double(micros.size());
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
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
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; })) return std::nullopt;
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

// Runs inject() and waits until the recording window saw its event.
template <typename Inject>
void Measure(benchmark::State& state, Inject inject) {
  Desk& desk = TheDesk();
  if (!desk.recorder || !desk.recorder->ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  std::vector<double> micros;
  long waits = 0;
  int i = 0;
  {
    Arrivals arrivals(*desk.recorder);
    for (auto _ : state) {
      const std::uint64_t next = arrivals.Count() + 1;
      const auto start = Clock::now();
      const long switches = VoluntarySwitches();
      inject(desk, i++);
      waits += VoluntarySwitches() - switches;
      const std::optional<Clock::time_point> seen = arrivals.WaitFor(next);
      if (!seen) {
        state.SkipWithError("the event never arrived");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(*seen - start).count());
    }
    // Presses and releases alternate: leave nothing held for the next run.
    if (i % 2 == 1) {
      const std::uint64_t next = arrivals.Count() + 1;
      inject(desk, i);
      arrivals.WaitFor(next);
    }
  }
  Report(state, micros, waits);
}

void BareXTestButton(benchmark::State& state) {
  Display* display = XOpenDisplay(TheDesk().server.display().c_str());
  if (display == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  Measure(state, [display](Desk&, int i) {
    XTestFakeMotionEvent(display, -1, 100 + i % 200, 100, CurrentTime);
    XTestFakeButtonEvent(display, 1, (i % 2) == 0, CurrentTime);
    XSync(display, False);
  });
  XCloseDisplay(display);
}
BENCHMARK(BareXTestButton)->UseRealTime();

void RemotePtrEvent(benchmark::State& state) {
  if (TheDesk().input) TheDesk().Rest();
  Measure(state, [](Desk& desk, int i) {
    desk.input->PtrEvent(desk.session, (i % 2) == 0 ? 1 : 0, static_cast<std::uint16_t>(100 + i % 200), 100);
  });
}
BENCHMARK(RemotePtrEvent)->UseRealTime();

void BareXTestKey(benchmark::State& state) {
  Display* display = XOpenDisplay(TheDesk().server.display().c_str());
  if (display == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  const KeyCode code = XKeysymToKeycode(display, 'b');
  Measure(state, [display, code](Desk&, int i) {
    XTestFakeKeyEvent(display, code, (i % 2) == 0, CurrentTime);
    XSync(display, False);
  });
  XCloseDisplay(display);
}
BENCHMARK(BareXTestKey)->UseRealTime();

void RemoteKeyEvent(benchmark::State& state) {
  if (TheDesk().input) TheDesk().Rest();
  Measure(state, [](Desk& desk, int i) { desk.input->KeyEvent(desk.session, (i % 2) == 0, 0, 'b'); });
}
BENCHMARK(RemoteKeyEvent)->UseRealTime();

}  // namespace
