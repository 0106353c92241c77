// Grabs on a private Xvfb whose pixels carry a fourth byte that is not 0 (a
// 24-bit server keeps what a client put there and hands it back).
#include "platform/ScreenGrabber.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "ScopedEnv.h"
#include "platform/SharedFrameMemory.h"
#include "support/XvfbServer.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using plat::Rect;
using plat::ScreenGrabber;
using plat::SharedFrameMemory;
using testsupport::XvfbServer;

constexpr int kWidth = 320;
constexpr int kHeight = 200;

std::uint32_t Colour(int x, int y) { return static_cast<std::uint32_t>((x * 5) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | (y & 0xFF); }

// The whole screen painted with Colour, each pixel stored with 0xAB in its
// fourth byte.
bool PaintScreen(const XvfbServer& server) {
  Display* display = XOpenDisplay(server.display().c_str());
  if (display == nullptr) return false;
  XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0, nullptr, kWidth, kHeight, 32, 0);
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * kHeight));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t pixel = 0xAB000000U | Colour(x, y);
      std::memcpy(image->data + std::size_t(y) * image->bytes_per_line + std::size_t(x) * 4, &pixel, 4);
    }
  }
  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(display, gc);
  XDestroyImage(image);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// A frame of bytes on the heap or in a shared segment.
struct Frame {
  Frame(std::size_t bytes, bool shared) {
    if (shared) memory = SharedFrameMemory::Create(bytes);
    if (memory) {
      data = memory->Data();
    } else {
      heap.resize(bytes);
      data = heap.data();
    }
    std::memset(data, 0x5A, bytes);
  }
  std::shared_ptr<SharedFrameMemory> memory;
  std::vector<std::uint8_t> heap;
  std::uint8_t* data = nullptr;
};

struct GrabCase {
  const char* name;
  bool serverShm;
  bool sharedFrame;
  bool fullRows;  // the rectangle's rows fill the frame's rows
  bool direct;    // the server writes the frame itself
};

void PrintTo(const GrabCase& c, std::ostream* out) { *out << c.name; }

class ScreenGrabberTest : public ::testing::TestWithParam<GrabCase> {
 protected:
  ScreenGrabberTest() : server_(Options()) {}
  static XvfbServer::Options Options() {
    XvfbServer::Options options{kWidth, kHeight, 24};
    options.sharedMemory = GetParam().serverShm;
    return options;
  }
  XvfbServer server_;
};

// Grab gives blue, green, red and 0 whichever way the pixels come; GrabRaw
// leaves the server's fourth byte only where the server wrote the frame.
TEST_P(ScreenGrabberTest, EveryPathGivesTheScreensColoursAndAZeroFourthByte) {
  const GrabCase& c = GetParam();
  ASSERT_TRUE(server_.ok()) << server_.error();
  ASSERT_TRUE(PaintScreen(server_));
  auto grabber = ScreenGrabber::Open(server_.display());
  ASSERT_TRUE(grabber);
  ASSERT_TRUE(grabber->Prepare(kWidth, kHeight));
  EXPECT_EQ(grabber->SharedMemory(), c.serverShm);
  // Rows of the frame are the screen's width; the narrow rectangle leaves
  // room on either side, as a grab of a damaged patch does.
  const Rect r = c.fullRows ? Rect{0, 30, kWidth, 130} : Rect{17, 30, 301, 130};
  const std::size_t stride = std::size_t(kWidth) * 4;
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "GrabRaw" : "Grab");
    Frame frame(stride * std::size_t(r.Height()), c.sharedFrame);
    ASSERT_EQ(frame.memory != nullptr, c.sharedFrame);
    bool clean = true;
    std::uint8_t* at = frame.data + std::size_t(r.left) * 4;
    ASSERT_TRUE(raw ? grabber->GrabRaw(r, at, stride, clean) : grabber->Grab(r, at, stride));
    EXPECT_EQ(clean, !(raw && c.direct));
    int wrong = 0;
    for (int y = 0; y < r.Height(); ++y) {
      for (int x = 0; x < r.Width(); ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, at + std::size_t(y) * stride + std::size_t(x) * 4, 4);
        const std::uint32_t fourth = raw && c.direct ? 0xAB000000U : 0;
        wrong += pixel != (fourth | Colour(r.left + x, r.top + y));
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// In bands: each band is in the frame when it is told, in order, the last
// one shorter; the server's fourth byte stays only where it wrote the frame.
// Only plain requests come whole.
TEST_P(ScreenGrabberTest, BandsAreInTheFrameWhenTheyAreTold) {
  const GrabCase& c = GetParam();
  ASSERT_TRUE(server_.ok()) << server_.error();
  ASSERT_TRUE(PaintScreen(server_));
  auto grabber = ScreenGrabber::Open(server_.display());
  ASSERT_TRUE(grabber && grabber->Prepare(kWidth, kHeight));
  const Rect r = c.fullRows ? Rect{0, 30, kWidth, 130} : Rect{17, 30, 301, 130};
  const std::size_t stride = std::size_t(kWidth) * 4;
  Frame frame(stride * std::size_t(r.Height()), c.sharedFrame);
  std::uint8_t* at = frame.data + std::size_t(r.left) * 4;
  std::vector<int> told;
  int wrong = 0;
  ASSERT_TRUE(grabber->GrabRawInBands(r, at, stride, 7, [&](int rows, bool clean) {
    EXPECT_EQ(clean, !c.direct);
    for (int y = told.empty() ? 0 : told.back(); y < rows; ++y) {
      for (int x = 0; x < r.Width(); ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, at + std::size_t(y) * stride + std::size_t(x) * 4, 4);
        wrong += pixel != ((c.direct ? 0xAB000000U : 0) | Colour(r.left + x, r.top + y));
      }
    }
    told.push_back(rows);
  }));
  EXPECT_EQ(wrong, 0);
  if (c.serverShm) {
    EXPECT_EQ(told, (std::vector<int>{7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 98, 100}));
  } else {
    EXPECT_EQ(told, std::vector<int>{100});
  }
}

// A band the server refuses (it lies below the screen) ends the grab with
// the bands before it told; the replies still due are dropped, so the next
// grab gets its own.
TEST_P(ScreenGrabberTest, ARefusedBandEndsTheGrabAndTheNextOneWorks) {
  const GrabCase& c = GetParam();
  ASSERT_TRUE(server_.ok()) << server_.error();
  ASSERT_TRUE(PaintScreen(server_));
  auto grabber = ScreenGrabber::Open(server_.display());
  ASSERT_TRUE(grabber && grabber->Prepare(kWidth, kHeight));
  const std::size_t stride = std::size_t(kWidth) * 4;
  Frame frame(stride * kHeight, c.sharedFrame);
  std::vector<int> told;
  const auto tell = [&](int rows, bool) { told.push_back(rows); };
  EXPECT_FALSE(grabber->GrabRawInBands(Rect{0, 150, kWidth, 230}, frame.data, stride, 20, tell));
  const std::vector<int> before = c.serverShm ? std::vector<int>{20, 40} : std::vector<int>{};
  EXPECT_EQ(told, before);
  told.clear();
  ASSERT_TRUE(grabber->GrabRawInBands(Rect{0, 0, kWidth, kHeight}, frame.data, stride, 64, tell));
  EXPECT_EQ(told.back(), kHeight);
  std::uint32_t pixel;
  std::memcpy(&pixel, frame.data + (std::size_t(199) * kWidth + 319) * 4, 4);
  EXPECT_EQ(pixel & 0xFFFFFF, Colour(319, 199));
}

// Rows asked for along with the damage arrive in the frame and are taken
// up by the grab that follows as its first bands, the rest asked after
// them; a grab of anything else first waits for them. Only where the
// server writes the frame itself are any asked for.
TEST_P(ScreenGrabberTest, RowsAskedForWithTheDamageAreTakenUpOrWaitedFor) {
  const GrabCase& c = GetParam();
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto grabber = ScreenGrabber::Open(server_.display());
  ASSERT_TRUE(grabber && grabber->Prepare(kWidth, kHeight));
  ASSERT_TRUE(PaintScreen(server_));
  const Rect r = c.fullRows ? Rect{0, 30, kWidth, 130} : Rect{17, 30, 301, 130};
  const std::size_t stride = std::size_t(kWidth) * 4;
  Frame frame(stride * std::size_t(r.Height()), c.sharedFrame);
  std::uint8_t* at = frame.data + std::size_t(r.left) * 4;
  const auto wrongRows = [&](int from, int to) {
    int wrong = 0;
    for (int y = from; y < to; ++y) {
      for (int x = 0; x < r.Width(); ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, at + std::size_t(y) * stride + std::size_t(x) * 4, 4);
        wrong += pixel != ((c.direct ? 0xAB000000U : 0) | Colour(r.left + x, r.top + y));
      }
    }
    return wrong;
  };
  std::vector<Rect> damage;
  int asked = -1;
  ASSERT_TRUE(grabber->TakeDamageAnticipating(damage, r, at, stride, 7, 10, asked));
  ASSERT_FALSE(damage.empty());
  EXPECT_EQ(damage.front(), (Rect{0, 0, kWidth, kHeight}));
  EXPECT_EQ(asked, c.direct ? 14 : 0) << "whole bands";
  std::vector<int> told;
  const auto tell = [&](int rows, bool) { told.push_back(rows); };
  ASSERT_TRUE(grabber->GrabRawInBands(r, at, stride, 9, tell));
  EXPECT_EQ(wrongRows(0, 100), 0);
  const std::vector<int> bands = c.direct ? std::vector<int>{7, 14, 23, 32, 41, 50, 59, 68, 77, 86, 95, 100}
                                 : c.serverShm ? std::vector<int>{9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99, 100}
                                               : std::vector<int>{100};
  EXPECT_EQ(told, bands);

  // Asked for again, then a grab of other rows: those asked for are in the
  // frame as well when it returns, and the next grab gets its own replies.
  std::memset(frame.data, 0x5A, stride * std::size_t(r.Height()));
  ASSERT_TRUE(grabber->TakeDamageAnticipating(damage, r, at, stride, 7, 10, asked));
  EXPECT_TRUE(damage.empty());
  EXPECT_EQ(asked, c.direct ? 14 : 0);
  told.clear();
  const Rect below{r.left, r.top + 50, r.right, r.bottom};
  ASSERT_TRUE(grabber->GrabRawInBands(below, at + 50 * stride, stride, 25, tell));
  EXPECT_EQ(told.back(), 50);
  EXPECT_EQ(wrongRows(50, 100), 0);
  if (c.direct) {
    EXPECT_EQ(wrongRows(0, 14), 0);
  }
  told.clear();
  ASSERT_TRUE(grabber->GrabRawInBands(r, at, stride, 100, tell));
  EXPECT_EQ(told, std::vector<int>{100});
  EXPECT_EQ(wrongRows(0, 100), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ScreenGrabberTest,
    ::testing::Values(GrabCase{"SharedFrameWholeRows", true, true, true, true},
                      GrabCase{"SharedFramePartOfTheRows", true, true, false, false},
                      GrabCase{"HeapFrame", true, false, true, false},
                      GrabCase{"ServerWithoutShm", false, true, true, false}),
    [](const ::testing::TestParamInfo<GrabCase>& info) { return info.param.name; });

// A server that can't see the grabber's shared memory (on another machine,
// a display forwarded over ssh; outside the grabber's container) may hold
// another program's segment under the id the grabber's segment has, and
// attach that: its pictures would go there. The grab still gives the
// screen, through plain requests. The grabber runs in a child process of
// an IPC namespace of its own, whose first segments have the ids of the
// server's foreign ones.
TEST(ScreenGrabberForeignMemoryTest, AServerAttachingAnotherSegmentIsNotUsedForGrabs) {
  XvfbServer::Options options{kWidth, kHeight, 24};
  options.foreignSharedMemory = true;
  XvfbServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(PaintScreen(server));
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0 grabbed well, 1 wrong pixels, 2 through shared memory, 3 no grab.
    char verdict = 3;
    if (unshare(CLONE_NEWIPC) == 0) {
      auto grabber = ScreenGrabber::Open(server.display());
      std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 4);
      if (grabber && grabber->Prepare(kWidth, kHeight) &&
          grabber->Grab(Rect{0, 0, kWidth, kHeight}, frame.data(), std::size_t(kWidth) * 4)) {
        verdict = grabber->SharedMemory() ? 2 : 0;
        for (int y = 0; y < kHeight; ++y) {
          for (int x = 0; x < kWidth; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, frame.data() + (std::size_t(y) * kWidth + x) * 4, 4);
            if (pixel != Colour(x, y)) verdict = 1;
          }
        }
      }
    }
    (void)!write(result[1], &verdict, 1);
    _exit(0);
  }
  close(result[1]);
  char verdict = 4;
  EXPECT_EQ(read(result[0], &verdict, 1), 1);
  close(result[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(verdict, 0) << "1: wrong pixels, 2: through shared memory, 3: no grab";
}

// Frames come and go (a new size, a picture the viewers let go): a grab into
// a new segment works after the one before it was freed, and the
// environment's switch sends every grab through plain requests.
TEST(ScreenGrabberFramesTest, NewSegmentsAfterFreedOnesAndTheSwitchOff) {
  XvfbServer server(XvfbServer::Options{kWidth, kHeight, 24});
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(PaintScreen(server));
  const Rect r{0, 0, kWidth, kHeight};
  const std::size_t bytes = std::size_t(kWidth) * kHeight * 4;
  const auto check = [&](ScreenGrabber& grabber, bool expectClean) {
    Frame frame(bytes, true);
    ASSERT_TRUE(frame.memory);
    bool clean = true;
    ASSERT_TRUE(grabber.GrabRaw(r, frame.data, std::size_t(kWidth) * 4, clean));
    EXPECT_EQ(clean, expectClean);
    std::uint32_t pixel;
    std::memcpy(&pixel, frame.data + (std::size_t(150) * kWidth + 250) * 4, 4);
    EXPECT_EQ(pixel & 0xFFFFFF, Colour(250, 150));
  };
  {
    auto grabber = ScreenGrabber::Open(server.display());
    ASSERT_TRUE(grabber && grabber->Prepare(kWidth, kHeight));
    for (int i = 0; i < 4; ++i) check(*grabber, false);
  }
  platformtest::ScopedEnv env;
  env.Set("NORV_NO_SHM", "1");
  auto grabber = ScreenGrabber::Open(server.display());
  ASSERT_TRUE(grabber && grabber->Prepare(kWidth, kHeight));
  EXPECT_FALSE(grabber->SharedMemory());
  std::vector<std::uint8_t> frame(bytes);
  ASSERT_TRUE(grabber->Grab(r, frame.data(), std::size_t(kWidth) * 4));
  std::uint32_t pixel;
  std::memcpy(&pixel, frame.data() + (std::size_t(150) * kWidth + 250) * 4, 4);
  EXPECT_EQ(pixel, Colour(250, 150));
}

}  // namespace

namespace {

// An 8-bit PseudoColor screen: its pixels are indices into the colour map,
// and a grab gives the colours they stand for now, on either path of the
// server (shared memory or plain image requests).
class ColourMapScreenTest : public ::testing::TestWithParam<bool> {
 protected:
  ColourMapScreenTest() : server_(Options()) {}
  static XvfbServer::Options Options() {
    XvfbServer::Options options{kWidth, kHeight, 8};
    options.sharedMemory = GetParam();
    return options;
  }
  XvfbServer server_;
};

TEST_P(ColourMapScreenTest, AGrabGivesTheColoursTheMapHoldsNow) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  Display* display = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(DefaultVisual(display, 0)->c_class, PseudoColor);
  const Colormap map = DefaultColormap(display, 0);
  // Two cells of our own, whose colours we set, each painting half the
  // screen.
  unsigned long cells[2] = {};
  ASSERT_TRUE(XAllocColorCells(display, map, False, nullptr, 0, cells, 2));
  auto store = [&](unsigned long cell, std::uint32_t rgb) {
    XColor colour{};
    colour.pixel = cell;
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(display, map, &colour);
    XSync(display, False);
  };
  store(cells[0], 0xE07010);
  store(cells[1], 0x1040A0);
  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XSetForeground(display, gc, cells[0]);
  XFillRectangle(display, DefaultRootWindow(display), gc, 0, 0, kWidth / 2, kHeight);
  XSetForeground(display, gc, cells[1]);
  XFillRectangle(display, DefaultRootWindow(display), gc, kWidth / 2, 0, kWidth / 2, kHeight);
  XFreeGC(display, gc);
  XSync(display, False);

  auto grabber = ScreenGrabber::Open(server_.display());
  ASSERT_TRUE(grabber);
  ASSERT_TRUE(grabber->Prepare(kWidth, kHeight));
  std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 4);
  auto pixel = [&](int x, int y) {
    std::uint32_t p;
    std::memcpy(&p, frame.data() + (std::size_t(y) * kWidth + x) * 4, 4);
    return p;
  };
  ASSERT_TRUE(grabber->Grab(Rect{0, 0, kWidth, kHeight}, frame.data(), std::size_t(kWidth) * 4));
  EXPECT_EQ(pixel(10, 10), 0xE07010u);
  EXPECT_EQ(pixel(kWidth - 10, kHeight - 10), 0x1040A0u);

  // The same pixels under another colour of their cell.
  store(cells[0], 0x30C060);
  ASSERT_TRUE(grabber->Grab(Rect{0, 0, kWidth, kHeight}, frame.data(), std::size_t(kWidth) * 4));
  EXPECT_EQ(pixel(10, 10), 0x30C060u);
  EXPECT_EQ(pixel(kWidth - 10, kHeight - 10), 0x1040A0u);
  XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(ServerPaths, ColourMapScreenTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SharedMemory" : "ImageRequests");
                         });

}  // namespace
