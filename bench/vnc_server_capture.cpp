// The two big costs of every capture cycle, at 1920x1080: the change
// detection (unchanged, sparsely and fully changed frames; block sizes 32,
// 64 and 128) against a plain memcmp of the same two frames, and the grab
// on a private Xvfb: XShmGetImage alone, the grabber (XShmGetImage and the
// row copy), and a whole CaptureFrame (grab and comparison). Reports
// milliseconds per frame; the comparison should stay within 1.5x of
// memcmp, and the whole well under the 40 ms poll floor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ScreenGrabber.h"
#include "platform/XConnection.h"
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

void XShmGetImageAlone(benchmark::State& state) {
  Screen& screen = TheScreen();
  auto connection = screen.server.ok() ? plat::XConnection::Open(screen.server.display()) : nullptr;
  if (!connection || !XShmQueryExtension(connection->display())) {
    state.SkipWithError("no Xvfb with MIT-SHM");
    return;
  }
  Display* display = connection->display();
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, nullptr, &info, kWidth, kHeight);
  info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(display, &info);
  XSync(display, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes));
  XShmDetach(display, &info);
  XSync(display, False);
  shmdt(info.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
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

void GrabAndCompare(benchmark::State& state) {
  Screen& screen = TheScreen();
  if (!screen.server.ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  DesktopCapture capture(DesktopCapture::Environment::ForDisplay(screen.server.display()));
  capture.SetBlockSize(64);
  if (capture.InitializeSharedArrea(0, IGUI::MONITOR_FIRST) != IDesktopCapture::uas_ok || !capture.Initialize()) {
    state.SkipWithError("no capture");
    return;
  }
  std::vector<std::uint8_t> a(kBytes);
  std::vector<std::uint8_t> b(kBytes);
  std::uint8_t* previous = a.data();
  std::uint8_t* current = b.data();
  const CaptureRect rect = capture.GetSharedRect();
  ChangesList changes;
  for (auto _ : state) {
    capture.SetBuffers(&previous, &current);
    changes.clear();
    benchmark::DoNotOptimize(capture.CaptureFrame(rect, changes));
    std::swap(previous, current);
  }
}
BENCHMARK(GrabAndCompare)->Unit(benchmark::kMillisecond);

}  // namespace
