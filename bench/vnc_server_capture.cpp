// The two big costs of every capture cycle, at 1920x1080: the change
// detection (unchanged, sparsely and fully changed frames; block sizes 32,
// 64 and 128; and clearing the fourth bytes on the way, as frames the server
// wrote need) against a plain memcmp of the same two frames, and the grab
// on a private Xvfb: XShmGetImage alone, the grabber (XShmGetImage and the
// row copy), and a whole CaptureFrame (grab and comparison; into shared
// frames the server writes itself, or heap frames it copies into). Reports
// milliseconds per frame; the comparison should stay within 1.5x of
// memcmp, and the whole well under the 40 ms poll floor. CaptureVerdict
// prints the whole cycle's ratio to a bare XShmGetImage, on a still screen
// and on one painted over whole (fetched in bands, each compared while the
// server writes the next).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ScreenGrabber.h"
#include "platform/XConnection.h"
#include "reflector/PixelBuffer.h"
#include "support/XvfbServer.h"
#include "vnc_server/ChangeDetection.h"
#include "vnc_server/DesktopCapture.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kBytes = std::size_t(kWidth) * kHeight * 4;

enum Change { kNone = 0, kSparse = 1, kFull = 2 };

struct Frames {
  std::vector<std::uint8_t> previous = std::vector<std::uint8_t>(kBytes, 0x33);
  std::vector<std::uint8_t> current = std::vector<std::uint8_t>(kBytes, 0x33);
  explicit Frames(int change) {
    if (change == kSparse) {
      // A few dozen scattered pixels, as a ticking clock or a caret gives.
      for (int i = 0; i < 40; ++i) current[(std::size_t(i * 27 % kHeight) * kWidth + i * 47 % kWidth) * 4] ^= 1;
    } else if (change == kFull) {
      std::fill(current.begin(), current.end(), 0x34);
    }
  }
};

void ChangeDetection(benchmark::State& state) {
  Frames frames(static_cast<int>(state.range(0)));
  ChangesList changes;
  for (auto _ : state) {
    int blockSize = static_cast<int>(state.range(1));
    changes.clear();
    benchmark::DoNotOptimize(
        ::CompareFrames(frames.current.data(), frames.previous.data(), kWidth, kHeight, blockSize, changes));
  }
  state.counters["rects"] = static_cast<double>(changes.size());
}
BENCHMARK(ChangeDetection)
    ->ArgNames({"change", "block"})
    ->ArgsProduct({{kNone, kSparse, kFull}, {32, 64, 128}})
    ->Unit(benchmark::kMillisecond);

// The same on a frame the server wrote itself, whose fourth bytes the
// comparison clears in its pass (0 already, as Xvfb keeps them).
void ChangeDetectionClearing(benchmark::State& state) {
  Frames frames(static_cast<int>(state.range(0)));
  plat::ClearFourthBytes(frames.previous.data(), kBytes);
  plat::ClearFourthBytes(frames.current.data(), kBytes);
  ChangesList changes;
  for (auto _ : state) {
    int blockSize = 64;
    changes.clear();
    benchmark::DoNotOptimize(::CompareFramesClearing(frames.current.data(), frames.previous.data(), kWidth, kHeight,
                                                     blockSize, changes, 0, kHeight));
  }
  state.counters["rects"] = static_cast<double>(changes.size());
}
BENCHMARK(ChangeDetectionClearing)->ArgName("change")->Arg(kNone)->Arg(kFull)->Unit(benchmark::kMillisecond);

// The least any comparison must do: read both frames once.
void Memcmp(benchmark::State& state) {
  Frames frames(kNone);
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(frames.current.data(), frames.previous.data(), kBytes));
}
BENCHMARK(Memcmp)->Unit(benchmark::kMillisecond);

struct Screen {
  testsupport::XvfbServer server{testsupport::XvfbServer::Options{kWidth, kHeight, 24}};
};

Screen& TheScreen() {
  static Screen screen;
  return screen;
}

// A bare MIT-SHM image of the whole screen: the yardstick of the grab.
class BareShmImage {
 public:
  explicit BareShmImage(Display* display) : display_(display) {
    image_ = XShmCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, nullptr, &info_, kWidth, kHeight);
    info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    XShmAttach(display, &info_);
    XSync(display, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~BareShmImage() {
    XShmDetach(display_, &info_);
    XSync(display_, False);
    shmdt(info_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  BareShmImage(const BareShmImage&) = delete;
  BareShmImage& operator=(const BareShmImage&) = delete;
  bool Get() { return XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes) != False; }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
};

void XShmGetImageAlone(benchmark::State& state) {
  Screen& screen = TheScreen();
  auto connection = screen.server.ok() ? plat::XConnection::Open(screen.server.display()) : nullptr;
  if (!connection || !XShmQueryExtension(connection->display())) {
    state.SkipWithError("no Xvfb with MIT-SHM");
    return;
  }
  BareShmImage image(connection->display());
  for (auto _ : state) benchmark::DoNotOptimize(image.Get());
}
BENCHMARK(XShmGetImageAlone)->Unit(benchmark::kMillisecond);

void Grabber(benchmark::State& state) {
  Screen& screen = TheScreen();
  auto grabber = screen.server.ok() ? plat::ScreenGrabber::Open(screen.server.display()) : nullptr;
  if (!grabber || !grabber->Prepare(kWidth, kHeight)) {
    state.SkipWithError("no Xvfb");
    return;
  }
  std::vector<std::uint8_t> frame(kBytes);
  for (auto _ : state) benchmark::DoNotOptimize(grabber->Grab(plat::Rect{0, 0, kWidth, kHeight}, frame.data(), kWidth * 4));
}
BENCHMARK(Grabber)->Unit(benchmark::kMillisecond);

// One capture cycle after another on the private screen: grab and change
// detection into two frames taken in turn, as the session's pool gives them
// (shared memory the server writes into) or plain heap frames (the grab
// copies rows from its own image).
enum FrameMemory { kSharedFrames = 0, kHeapFrames = 1 };

class CaptureCycle {
 public:
  CaptureCycle(const std::string& display, FrameMemory frames)
      : capture_(DesktopCapture::Environment::ForDisplay(display)) {
    capture_.SetBlockSize(64);
    ok_ = capture_.InitializeSharedArrea(0, IGUI::MONITOR_FIRST) == IDesktopCapture::uas_ok && capture_.Initialize();
    if (ok_) rect_ = capture_.GetSharedRect();
    const auto make = frames == kSharedFrames ? PixelBuffer::AllocateShared : PixelBuffer::Allocate;
    a_ = make(kWidth, kHeight);
    b_ = make(kWidth, kHeight);
    ok_ = ok_ && a_ && b_;
    if (ok_) {
      previous_ = reinterpret_cast<std::uint8_t*>(a_->Words());
      current_ = reinterpret_cast<std::uint8_t*>(b_->Words());
    }
  }
  bool ok() const { return ok_; }
  void Run() {
    capture_.SetBuffers(&previous_, &current_);
    changes_.clear();
    benchmark::DoNotOptimize(capture_.CaptureFrame(rect_, changes_));
    std::swap(previous_, current_);
  }

 private:
  DesktopCapture capture_;
  bool ok_ = false;
  CaptureRect rect_{};
  PixelHandle a_;
  PixelHandle b_;
  std::uint8_t* previous_ = nullptr;
  std::uint8_t* current_ = nullptr;
  ChangesList changes_;
};

void GrabAndCompare(benchmark::State& state) {
  Screen& screen = TheScreen();
  if (!screen.server.ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  CaptureCycle cycle(screen.server.display(), static_cast<FrameMemory>(state.range(0)));
  if (!cycle.ok()) {
    state.SkipWithError("no capture");
    return;
  }
  for (auto _ : state) cycle.Run();
}
BENCHMARK(GrabAndCompare)->ArgName("heap")->Arg(kSharedFrames)->Arg(kHeapFrames)->Unit(benchmark::kMillisecond);

// What happens on the screen between two cycles of the verdict.
enum Scene { kStill = 0, kRepaintedSame = 1, kRepaintedNew = 2 };

// The capture's whole cycle (grab, change detection) against a bare
// XShmGetImage of the same screen, the two alternating in every iteration so
// that both see the same machine; `ratio` is capture time over bare time.
// Scenes: a still screen (the server reports nothing drawn, so the cycle
// fetches nothing), the whole screen painted over with the same picture
// (every pixel fetched and compared in full) and with a new one (every
// pixel fetched, each block's comparison stops at its first difference).
// The painting happens outside both timings.
void CaptureVerdict(benchmark::State& state) {
  Screen& screen = TheScreen();
  auto connection = screen.server.ok() ? plat::XConnection::Open(screen.server.display()) : nullptr;
  if (!connection || !XShmQueryExtension(connection->display())) {
    state.SkipWithError("no Xvfb with MIT-SHM");
    return;
  }
  CaptureCycle cycle(screen.server.display(), static_cast<FrameMemory>(state.range(1)));
  if (!cycle.ok()) {
    state.SkipWithError("no capture");
    return;
  }
  Display* display = connection->display();
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const auto scene = static_cast<Scene>(state.range(0));
  unsigned long colour = 0x336699;
  BareShmImage image(display);
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{};
  Clock::duration whole{};
  for (auto _ : state) {
    state.PauseTiming();
    if (scene != kStill) {
      if (scene == kRepaintedNew) colour ^= 0x010101;
      XSetForeground(display, gc, colour);
      XFillRectangle(display, root, gc, 0, 0, kWidth, kHeight);
      XSync(display, False);
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(image.Get());
    const auto t1 = Clock::now();
    cycle.Run();
    const auto t2 = Clock::now();
    bare += t1 - t0;
    whole += t2 - t1;
  }
  XFreeGC(display, gc);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
  state.counters["capture_ms"] = std::chrono::duration<double, std::milli>(whole).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(whole).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(CaptureVerdict)
    ->ArgNames({"scene", "heap"})
    ->ArgsProduct({{kStill, kRepaintedSame, kRepaintedNew}, {kSharedFrames, kHeapFrames}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
