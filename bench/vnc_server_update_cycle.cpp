// The whole capture and update cycle of a live session on a private Xvfb
// (1280x720): the time from a change painted on the screen to the update
// handed to the reflector (Swap, Rect, Send at a recording frame buffer),
// as p50 and p99, and the grabs per second under continuous change. For
// comparison, in the same run: the poll floor (40 ms) and a bare grab of the
// same area. Target: p50 within one poll interval plus one grab.

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/IOThread.h"
#include "platform/ScreenGrabber.h"
#include "reflector/FbRect.h"
#include "support/NullReflector.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/ProxyConnection.h"
#include "vnc_server/VNCServerImpl.h"
#include "vnc_server/UpdateCycleRules.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The probed pixel is the centre of the 40x40 window that Rig creates at (580, 280).
constexpr int kProbeX = 600;
constexpr int kProbeY = 300;

// Notes when the probed pixel first shows a colour at a Send, and reports
// every Send as sent at once.
class TimingReflector : public testsupport::NullReflector {
 public:
  std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>&) override {
    return std::make_shared<testsupport::NullSlot>();
  }
  bool Resize(int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    picture_ = PixelBuffer::Allocate(width, height);
    return true;
  }
  // The old picture must be handed back before the new one is moved in, or the caller would get
  // its own buffer again. A null previous means that the caller does not want the old one.
  void SwapBuffer(PixelHandle incoming, PixelHandle* previous) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (previous) *previous = picture_;
    picture_ = std::move(incoming);
  }
  void UpdateComplete() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // No picture exists before the first Resize or swap, and a smaller one would put the probe
      // outside its words.
      if (picture_ && picture_->Width() > kProbeX && picture_->Height() > kProbeY) {
        // Rows follow one another without gaps: at width 1280 the probe is word 300 x 1280 + 600 =
        // 384600. The mask drops the top byte, which is no part of the colour.
        const std::uint32_t pixel = picture_->Words()[std::size_t(kProbeY) * picture_->Width() + kProbeX] & 0xFFFFFF;
        // Only the first match is timed; later updates that still show the colour leave seenAt_
        // alone.
        if (pixel == wanted_ && !seen_) {
          seen_ = true;
          seenAt_ = Clock::now();
          changed_.notify_all();
        }
      }
    }
    // Called after the lock is released, because the handler may come back into this object and
    // the mutex is not recursive.
    if (std::shared_ptr<ICallbackHandler> handler = Handler()) handler->UpdateSent(0);
  }

  // Call this before painting. Otherwise the update could arrive while the previous colour is
  // still wanted, and its Send would go unnoticed.
  void Expect(std::uint32_t rgb) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = rgb;
    seen_ = false;
  }
  // The Send time of the expected colour; false after 10 s.
  bool WaitSeen(Clock::time_point* at) {
    // A colour seen before this call is not lost: the predicate is checked first, and the wait
    // then returns at once.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_; })) return false;
    *at = seenAt_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  PixelHandle picture_;
  std::uint32_t wanted_ = 0;
  bool seen_ = false;
  Clock::time_point seenAt_;
};

// Counts grabs on their way to the real capture.
class CountingCapture : public DesktopCapture {
 public:
  using DesktopCapture::DesktopCapture;
  bool CaptureFrame(const CaptureRect& rect, ChangesList& changes) override {
    ++grabs;
    return DesktopCapture::CaptureFrame(rect, changes);
  }
  // Atomic because GrabsPerSecond reads it while the session goes on capturing.
  std::atomic<long> grabs{0};
};

// A live session with its private screen, shared by both benchmarks. If the X server does not
// start, ok stays false and the session null, which the destructor allows for.
struct Rig {
  testsupport::XvfbServer server{testsupport::XvfbServer::Options{kWidth, kHeight, 24}};
  std::unique_ptr<testsupport::XTestClient> painter;
  std::shared_ptr<IOThread> io;
  ThreadPool pool;
  std::shared_ptr<TimingReflector> reflector = std::make_shared<TimingReflector>();
  std::shared_ptr<CountingCapture> capture;
  std::shared_ptr<VNCServerImpl> session;
  std::shared_ptr<ProxyConnection> viewer;
  std::uint64_t window = 0;
  bool ok = false;

  Rig() {
    if (!server.ok()) return;
    painter = std::make_unique<testsupport::XTestClient>(server.display());
    window = painter->Create({kProbeX - 20, kProbeY - 20, 40, 40}, true);
    painter->Map(window);
    io = StartIOThread(IOThread::REACTOR);
    pool.Start(7, 0, {});
    VNCServerOptions options;
    // Keeps a second reference to the capture, through which GrabsPerSecond reads the count.
    options.createCapture = [this] {
      capture = std::make_shared<CountingCapture>(DesktopCapture::Environment::ForDisplay(server.display()));
      return capture;
    };
    options.createReflector = [this](const std::shared_ptr<IParticipantManager>&) { return reflector; };
    options.pool = &pool;
    // A fixed answer, so that the result does not depend on the power state of the machine.
    options.power = [] { return plat::PowerStatus{true, true}; };
    session = VNCServerImpl::Create(options);
    session->Run();
    // A local viewer starts the session without a hub.
    viewer = std::make_shared<ProxyConnection>(session, 0, HubNetwork{});
    session->OnConnectionOpened(viewer);
    ok = true;
  }
  // The session goes first, as it works on the pool and holds a plain pointer to it; the pool and
  // the I/O thread stop only afterwards.
  ~Rig() {
    if (session) session->Shutdown();
    session.reset();
    pool.Stop();
    if (io) io->Stop();
  }
  // Setting the background changes no pixels by itself; clearing the window fills it with the new
  // colour. Xlib buffers both requests, hence the sync.
  void Paint(std::uint32_t rgb) {
    XSetWindowBackground(painter->display(), window, rgb);
    XClearWindow(painter->display(), window);
    painter->Sync();
  }
};

// Kept apart from TheRig so that main can destroy the rig without creating one.
std::unique_ptr<Rig>& RigSlot() {
  static std::unique_ptr<Rig> rig;
  return rig;
}

Rig& TheRig() {
  if (!RigSlot()) RigSlot() = std::make_unique<Rig>();
  return *RigSlot();
}

// Nearest rank over a sorted copy, leaving the caller's samples in order. For 60 samples p50 is
// index 0.5 x 59 + 0.5 = 30, and p99 is 58.91 cut to 58, the second largest.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// The mean of 20 full-screen grabs through a grabber of its own, taken while the session keeps
// polling; 0 if the grabber cannot be set up.
double BareGrabMs() {
  auto grabber = plat::ScreenGrabber::Open(TheRig().server.display());
  if (!grabber || !grabber->Prepare(kWidth, kHeight)) return 0;
  std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 4);
  const int rounds = 20;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) grabber->Grab(plat::Rect{0, 0, kWidth, kHeight}, frame.data(), kWidth * 4);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

void ChangeToUpdate(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no Xvfb");
    return;
  }
  std::vector<double> samples;
  std::uint32_t colour = 0x010203;
  for (auto _ : state) {
    // Unsigned arithmetic wraps and the mask keeps 24 bits. Each step gives a colour other than
    // the one before, so a picture from the last iteration cannot pass for the new one.
    colour = (colour * 2654435761u + 12345u) & 0xFFFFFF;
    if (colour == 0) colour = 1;
    rig.reflector->Expect(colour);
    // Taken before painting, so the latency includes the X requests themselves.
    const auto painted = Clock::now();
    rig.Paint(colour);
    Clock::time_point seen;
    if (!rig.reflector->WaitSeen(&seen)) {
      state.SkipWithError("the change never reached the reflector");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(seen - painted).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = Percentile(samples, 0.5);
  state.counters["p99_ms"] = Percentile(samples, 0.99);
  // The floor is in microseconds: 40000 gives 40 ms here and 25 polls per second in
  // GrabsPerSecond.
  state.counters["poll_floor_ms"] = update_cycle::kPollFloor / 1000.0;
  state.counters["poll_now_ms"] = rig.session->GetPollInterval() / 1000.0;
  state.counters["bare_grab_ms"] = BareGrabMs();
}
BENCHMARK(ChangeToUpdate)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

void GrabsPerSecond(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no Xvfb");
    return;
  }
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    // The thread opens a client of its own rather than sharing the rig's display connection across
    // threads.
    testsupport::XTestClient client(rig.server.display());
    const auto window = client.Create({100, 100, 64, 64}, true);
    client.Map(window);
    std::uint32_t colour = 1;
    while (painting) {
      XSetWindowBackground(client.display(), window, colour++ & 0xFFFFFF);
      XClearWindow(client.display(), window);
      client.Sync();
      // About eight repaints fall within one 40 ms poll, so every poll should find a change.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto _ : state) {
    const long before = rig.capture->grabs.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Divides by the time measured, as the sleep may overrun: 50 grabs in 2.0 s give 25. Each
    // iteration overwrites the counter, so the last one's rate is reported.
    state.counters["grabs_per_s"] = (rig.capture->grabs.load() - before) / seconds;
  }
  painting = false;
  painter.join();
  state.counters["poll_floor_per_s"] = 1e6 / update_cycle::kPollFloor;
}
BENCHMARK(GrabsPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The session's shutdown queues tasks, which copy this thread's context:
  // it ends here, while that context still exists, not among the exit
  // handlers after it.
  RigSlot().reset();
  benchmark::Shutdown();
  return 0;
}
