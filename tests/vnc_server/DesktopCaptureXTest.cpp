// The capture on a real X server (Xvfb with MIT-SHM and XFixes).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "SessionFrames.h"
#include "controller/IRemoteLogger.h"
#include "platform/ScreenGrabber.h"
#include "support/DefaultLevelLogFile.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "vnc_server/ChangeDetection.h"
#include "vnc_server/DesktopCapture.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

namespace {

using testsupport::XTestClient;
using testsupport::XvfbServer;

class DesktopCaptureXTest : public ::testing::Test {
 protected:
  explicit DesktopCaptureXTest(XvfbServer::Options options = {1280, 800, 24}) : server_(options) {}
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = std::make_unique<XTestClient>(server_.display());
    ASSERT_TRUE(client_->ok());
  }

  std::unique_ptr<DesktopCapture> Make() {
    auto env = DesktopCapture::Environment::ForDisplay(server_.display());
    env.tick = [this] { return tick_; };
    return std::make_unique<DesktopCapture>(std::move(env));
  }

  // The root window shown in its background colour.
  void PaintRoot(unsigned long colour) {
    Display* display = client_->display();
    XSetWindowBackground(display, DefaultRootWindow(display), colour);
    XClearWindow(display, DefaultRootWindow(display));
    client_->Sync();
  }

  // A capture whose grabber is the real one as wrap gives it back.
  using Wrap = std::function<std::unique_ptr<plat::IScreenGrabber>(std::unique_ptr<plat::ScreenGrabber>)>;
  std::unique_ptr<DesktopCapture> MakeWrapped(Wrap wrap) {
    auto env = DesktopCapture::Environment::ForDisplay(server_.display());
    const std::string display = server_.display();
    env.openGrabber = [display, wrap = std::move(wrap)]() -> std::unique_ptr<plat::IScreenGrabber> {
      auto real = plat::ScreenGrabber::Open(display);
      if (!real) return nullptr;
      return wrap(std::move(real));
    };
    return std::make_unique<DesktopCapture>(std::move(env));
  }

  CaptureRect Start(DesktopCapture& capture, IGUI::SharedArea kind, plat::ui::WindowId window = 0) {
    return frames_.Start(capture, kind, window);
  }
  std::uint32_t FramePixel(const CaptureRect& rect, int x, int y) const { return frames_.Pixel(rect, x, y); }

  // A shown window of that client, filled with colour.
  XTestClient::Window Shown(XTestClient& client, const XTestClient::Box& box, unsigned long colour,
                            bool popup = false) {
    const auto window = client.CreateFilled(box, colour, popup);
    EXPECT_NE(0u, window);
    return window;
  }

  // Runs the session's cycle over two buffers with each step drawn before
  // a grab: each frame equals a grab of the whole screen, and its changes
  // are those of a comparison of the whole frames.
  void ExpectEveryFrameAsTheWholeScreen(DesktopCapture& capture, const CaptureRect& rect,
                                        const std::vector<std::function<void()>>& steps) {
    auto reference = plat::ScreenGrabber::Open(server_.display());
    ASSERT_TRUE(reference && reference->Prepare(rect.width, rect.height));
    std::vector<std::uint8_t> screen(frames_.current.size());
    std::uint8_t* previous = frames_.previous.data();
    std::uint8_t* current = frames_.current.data();
    for (std::size_t step = 0; step < steps.size(); ++step) {
      steps[step]();
      client_->Sync();
      const std::vector<std::uint8_t> before(previous, previous + screen.size());
      ChangesList changes;
      ASSERT_TRUE(capture.CaptureFrame(rect, changes)) << step;
      ASSERT_TRUE(reference->Grab(plat::Rect{0, 0, rect.width, rect.height}, screen.data(), rect.width * 4u));
      EXPECT_EQ(std::memcmp(current, screen.data(), screen.size()), 0) << "step " << step;
      int blockSize = capture.BlockSize();
      ChangesList whole;
      CompareFrames(current, before.data(), rect.width, rect.height, blockSize, whole);
      ASSERT_EQ(changes.size(), whole.size()) << "step " << step;
      for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(changes[i].x, whole[i].x) << step;
        EXPECT_EQ(changes[i].y, whole[i].y) << step;
        EXPECT_EQ(changes[i].width, whole[i].width) << step;
        EXPECT_EQ(changes[i].height, whole[i].height) << step;
      }
      // As the session does: only a frame with changes goes to the viewers,
      // and the next grab goes into the buffer they held.
      if (!changes.empty()) {
        std::swap(previous, current);
        capture.SetBuffers(&previous, &current);
      }
    }
  }

  testsupport::LogCapture log_;
  XvfbServer server_;
  std::unique_ptr<XTestClient> client_;
  std::uint32_t tick_ = 1000000;
  testsupport::SessionFrames frames_;
};

// Pixels of a 24-bit screen stored with a fourth byte that is not 0: the
// server hands it back as it was put, and no frame may show it.
void PutWithFourthByte(Display* display, Drawable target, int left, int top, int width, int height,
                       unsigned long (*colour)(int x, int y)) {
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, nullptr,
                               unsigned(width), unsigned(height), 32, 0);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->bits_per_pixel, 32);
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = 0xAB000000U | static_cast<std::uint32_t>(colour(x, y) & 0xFFFFFF);
      std::memcpy(image->data + std::size_t(y) * image->bytes_per_line + std::size_t(x) * 4, &pixel, 4);
    }
  }
  GC gc = XCreateGC(display, target, 0, nullptr);
  XPutImage(display, target, gc, image, 0, 0, left, top, unsigned(width), unsigned(height));
  XFreeGC(display, gc);
  XDestroyImage(image);
}

// Where the frames lie and whether the server offers shared memory: heap
// frames are copied from the grabber's own image, shared frames written by
// the server itself, and without MIT-SHM every grab is a plain request.
struct FrameCase {
  const char* name;
  bool sharedFrames;
  bool serverShm;
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const FrameCase& row, std::ostream* out) { *out << row.name; }

XvfbServer::Options CaseOptions(const FrameCase& c) {
  XvfbServer::Options options{1280, 800, 24};
  options.sharedMemory = c.serverShm;
  return options;
}

class CaptureFramesXTest : public DesktopCaptureXTest, public ::testing::WithParamInterface<FrameCase> {
 protected:
  CaptureFramesXTest() : DesktopCaptureXTest(CaseOptions(GetParam())) { frames_.shared = GetParam().sharedFrames; }
};

INSTANTIATE_TEST_SUITE_P(Frames, CaptureFramesXTest,
                         ::testing::Values(FrameCase{"HeapFrames", false, true}, FrameCase{"SharedFrames", true, true},
                                           FrameCase{"SharedFramesServerWithoutShm", true, false},
                                           FrameCase{"HeapFramesServerWithoutShm", false, false}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST_P(CaptureFramesXTest, AGrabOfTheWholeScreenEqualsXwdPixelForPixel) {
  Display* display = client_->display();
  XSetWindowBackground(display, DefaultRootWindow(display), 0x3366CC);
  XClearWindow(display, DefaultRootWindow(display));
  // A window of pixels that differ in every channel, painted by the test.
  const XTestClient::Box box{100, 50, 640, 480};
  const auto window = Shown(*client_, box, 0);
  PutWithFourthByte(display, window, 0, 0, box.width, box.height, [](int x, int y) {
    return (unsigned long)((x * 7 + y * 3) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | ((x * y) & 0xFF);
  });
  client_->Sync();

  auto capture = Make();
  const CaptureRect rect = Start(*capture, IGUI::ALL_MONITORS);
  ASSERT_EQ(rect.width, 1280);
  ASSERT_EQ(rect.height, 800);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  EXPECT_FALSE(changes.empty());
  EXPECT_EQ(log_.handler().Contains("refused shared memory"), !GetParam().serverShm);

  testsupport::TempDir dir;
  ASSERT_EQ(server_.Run({"xwd", "-root", "-silent", "-out", dir.File("root.xwd")}), 0);
  // ImageMagick decodes the dump independently of the grab.
  ASSERT_EQ(server_.Run({"/usr/bin/convert-im6.q16", "xwd:" + dir.File("root.xwd"), "-depth", "8",
                         "bgra:" + dir.File("root.bgra")}),
            0);
  const std::string reference = testsupport::ReadFile(dir.File("root.bgra"));
  ASSERT_EQ(reference.size(), frames_.current.size());
  int differing = 0;
  for (std::size_t i = 0; i < frames_.current.size(); i += 4) {
    for (int c = 0; c < 3; ++c) differing += frames_.current[i + c] != static_cast<std::uint8_t>(reference[i + c]);
    differing += frames_.current[i + 3] != 0;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(FramePixel(rect, 0, 0), 0x3366CCu);
}

TEST_F(DesktopCaptureXTest, AnotherClientsWindowOverASharedWindowIsPaintedButItsOwnPopupIsNot) {
  XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const auto shared = Shown(*client_, {100, 100, 400, 300}, 0x00AA00);
  Shown(other, {300, 100, 400, 300}, 0xAA0000);
  Shown(*client_, {350, 150, 50, 50}, 0x0000AA, true);

  auto capture = Make();
  const CaptureRect rect = Start(*capture, IGUI::APPLICATION, shared);
  ASSERT_EQ(rect.width, 399);
  ASSERT_EQ(rect.height, 299);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  EXPECT_EQ(FramePixel(rect, 10, 10), 0x00AA00u);
  EXPECT_EQ(FramePixel(rect, 199, 10), 0x00AA00u);
  EXPECT_EQ(FramePixel(rect, 200, 10), 0x222222u) << "the covered half";
  EXPECT_EQ(FramePixel(rect, 398, 298), 0x222222u);
  EXPECT_EQ(FramePixel(rect, 260, 60), 0x0000AAu) << "the shared program's popup stays";
  EXPECT_EQ(FramePixel(rect, 249, 60), 0x222222u);
}

// The sharer's screen locks during an application share: the locker's
// window, another client's over the whole screen, is all the viewers would
// see of the application, and none of its pixels go out; the application
// comes back once the locker has gone.
TEST_F(DesktopCaptureXTest, AScreenLockerOverASharedWindowIsPaintedOverWhole) {
  XTestClient locker(server_.display());
  ASSERT_TRUE(locker.ok());
  const auto shared = Shown(*client_, {100, 100, 400, 300}, 0x00AA00);
  auto capture = Make();
  const CaptureRect rect = Start(*capture, IGUI::APPLICATION, shared);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  ASSERT_EQ(FramePixel(rect, 10, 10), 0x00AA00u);

  const auto lock = Shown(locker, {0, 0, 1280, 800}, 0x5577AA, true);
  ASSERT_EQ(capture->UpdateSharedArrea(), IDesktopCapture::uas_ok);
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  int lockerPixels = 0;
  int otherPixels = 0;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      const std::uint32_t pixel = FramePixel(rect, x, y);
      lockerPixels += pixel == 0x5577AAu;
      otherPixels += pixel != 0x222222u;
    }
  }
  EXPECT_EQ(lockerPixels, 0);
  EXPECT_EQ(otherPixels, 0);

  ASSERT_TRUE(locker.Destroy(lock));
  ASSERT_EQ(capture->UpdateSharedArrea(), IDesktopCapture::uas_ok);
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  EXPECT_EQ(FramePixel(rect, 10, 10), 0x00AA00u);
}

TEST_F(DesktopCaptureXTest, ACursorDefinedUnderThePointerChangesTheShape) {
  const auto window = Shown(*client_, {0, 0, 200, 200}, 0xFFFFFF);
  Display* display = client_->display();
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 50, 50);
  client_->Sync();
  auto capture = Make();
  Start(*capture, IGUI::MONITOR_FIRST);
  ASSERT_TRUE(capture->GetCursorShape());
  const std::uint8_t* data = nullptr;
  int length = 0, width = 0, height = 0, hotX = 0, hotY = 0;
  ASSERT_TRUE(capture->GetCursorData(&data, &length, &width, &height, &hotX, &hotY));
  const std::vector<std::uint8_t> before(data, data + length);
  tick_ += 750;
  EXPECT_FALSE(capture->GetCursorShape()) << "the same cursor";

  XDefineCursor(display, window, XCreateFontCursor(display, XC_hand2));
  client_->Sync();
  tick_ += 750;
  ASSERT_TRUE(capture->GetCursorShape());
  ASSERT_TRUE(capture->GetCursorData(&data, &length, &width, &height, &hotX, &hotY));
  EXPECT_NE(std::vector<std::uint8_t>(data, data + length), before);
  EXPECT_EQ(std::size_t(length), std::size_t(height) * ((width + 7) / 8 + width * 4));
  // Some pixels of a font cursor are visible, some are not.
  const std::uint8_t* mask = data + std::size_t(width) * height * 4;
  int visible = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) visible += (mask[y * ((width + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
  EXPECT_GT(visible, 0);
  EXPECT_LT(visible, width * height);
}

class ThreeMonitorsXTest : public DesktopCaptureXTest {
 protected:
  ThreeMonitorsXTest() : DesktopCaptureXTest({3840, 1080, 24}) {}
};

TEST_F(ThreeMonitorsXTest, ThePointerLeftOfTheAreaGivesNegativePositionsIn16Bits) {
  ASSERT_TRUE(server_.SetThreeMonitorsInARow());
  auto capture = Make();
  const CaptureRect rect = Start(*capture, static_cast<IGUI::SharedArea>(1));
  ASSERT_EQ(rect.x, 1280);
  Display* display = client_->display();
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 1275, 10);
  client_->Sync();
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  EXPECT_TRUE(capture->CursorPositionChanded(&x, &y));
  EXPECT_EQ(x, static_cast<std::uint16_t>(-5));
  EXPECT_EQ(y, 10);
}

XvfbServer::Options TwoScreens() {
  XvfbServer::Options options{640, 480, 24};
  options.secondScreen = true;
  return options;
}

class TwoScreensXTest : public DesktopCaptureXTest {
 protected:
  TwoScreensXTest() : DesktopCaptureXTest(TwoScreens()) {}
};

// With the pointer on the display's other X screen its position can't be
// read, at every poll (13 a second while sharing). The log file a client
// keeps tells when that starts, and again when it starts anew, but does not
// fill with it.
TEST_F(TwoScreensXTest, APointerOnAnotherScreenIsLoggedWhenItGoesThereNotAtEveryPoll) {
  testsupport::DefaultLevelLogFile file(log_.engine());
  auto capture = Make();
  Start(*capture, IGUI::MONITOR_FIRST);
  const std::string failed = "Failed to capture cursor position.";
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  for (int away = 1; away <= 2; ++away) {
    SCOPED_TRACE(away);
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", "--screen", "1", "100", "100"}), 0);
    for (int poll = 0; poll < 50; ++poll) {
      tick_ += 75;
      EXPECT_FALSE(capture->CursorPositionChanded(&x, &y));
    }
    EXPECT_EQ(file.Count(failed), away) << file.Text();
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", "--screen", "0", "10", "20" + std::to_string(away)}), 0);
    tick_ += 75;
    EXPECT_TRUE(capture->CursorPositionChanded(&x, &y));
    EXPECT_EQ(x, 10);
  }
}

XvfbServer::Options WithoutXFixes() {
  XvfbServer::Options options{640, 480, 24};
  options.xfixes = false;
  return options;
}

class NoXFixesXTest : public DesktopCaptureXTest {
 protected:
  NoXFixesXTest() : DesktopCaptureXTest(WithoutXFixes()) {}
};

// A server without the cursor extension gives neither the cursor's shape nor
// its position, at any poll: the log file tells each once, the arrow stands
// in, and the rest of the share goes on.
TEST_F(NoXFixesXTest, AServerWithoutTheCursorExtensionIsLoggedOnceNotAtEveryPoll) {
  testsupport::DefaultLevelLogFile file(log_.engine());
  auto capture = Make();
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  for (int poll = 0; poll < 40; ++poll) {
    tick_ += 750;
    capture->GetCursorShape();
    EXPECT_FALSE(capture->CursorPositionChanded(&x, &y));
  }
  EXPECT_EQ(file.Count("Failed to capture cursor shape."), 1) << file.Text();
  EXPECT_EQ(file.Count("Failed to capture cursor position."), 1) << file.Text();
  const std::uint8_t* data = nullptr;
  int length = 0;
  EXPECT_TRUE(capture->GetCursorData(&data, &length, nullptr, nullptr, nullptr, nullptr));
  EXPECT_GT(length, 0);
  // The same server all along, which still does without the extension.
  std::string extensions;
  EXPECT_EQ(server_.Run({"xdpyinfo", "-queryExtensions"}, &extensions), 0);
  EXPECT_NE(extensions.find("RANDR"), std::string::npos) << extensions;
  EXPECT_EQ(extensions.find("XFIXES"), std::string::npos) << extensions;
}

XvfbServer::Options WithoutRandr() {
  XvfbServer::Options options{640, 480, 24};
  options.randr = false;
  return options;
}

class NoRandrXTest : public DesktopCaptureXTest {
 protected:
  NoRandrXTest() : DesktopCaptureXTest(WithoutRandr()) {}
};

// A server without RandR (a nested or remote one) has no monitor list: the
// first monitor, and all of them, are the whole screen.
TEST_F(NoRandrXTest, TheFirstMonitorAndAllMonitorsAreTheWholeScreen) {
  for (IGUI::SharedArea kind : {IGUI::MONITOR_FIRST, IGUI::ALL_MONITORS}) {
    SCOPED_TRACE(kind);
    auto capture = Make();
    const CaptureRect rect = Start(*capture, kind);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.y, 0);
    ASSERT_EQ(rect.width, 640);
    ASSERT_EQ(rect.height, 480);
    ExpectEveryFrameAsTheWholeScreen(*capture, rect,
                                     {[this] { PaintRoot(0x3366CC); },
                                      [this] { Shown(*client_, {600, 440, 40, 40}, 0xE07010); }});
  }
}

TEST_F(DesktopCaptureXTest, WhenTheServerGoesTheCaptureFailsAndRunsOn) {
  auto capture = Make();
  const CaptureRect rect = Start(*capture, IGUI::MONITOR_FIRST);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  capture->GetCursorShape();
  server_.KillServer();
  EXPECT_FALSE(capture->CaptureFrame(rect, changes));
  EXPECT_EQ(capture->UpdateSharedArrea(), IDesktopCapture::uas_failed);
  EXPECT_FALSE(capture->Initialize());
  tick_ += 750;
  uint16_t x = 0;
  uint16_t y = 0;
  EXPECT_FALSE(capture->CursorPositionChanded(&x, &y));
  EXPECT_TRUE(log_.handler().Contains("Failed to capture cursor position."));
}

TEST(DesktopCaptureNoDisplayTest, WithoutADisplayEveryStepFailsWithItsLine) {
  testsupport::LogCapture log;
  DesktopCapture capture(DesktopCapture::Environment::ForDisplay(":59999"));
  EXPECT_EQ(capture.InitializeSharedArrea(0, IGUI::MONITOR_FIRST), IDesktopCapture::uas_failed);
  EXPECT_TRUE(log.handler().Contains("InitializeSharedArrea GetDC failed"));
  EXPECT_FALSE(capture.Initialize());
  EXPECT_TRUE(log.handler().Contains(" DesktopCapture::Initialize Failed: shared area not initalized"));
  ChangesList changes;
  EXPECT_FALSE(capture.CaptureFrame(CaptureRect{0, 0, 10, 10}, changes));
  EXPECT_TRUE(capture.GetCursorShape()) << "the arrow stands in";
  EXPECT_TRUE(capture.IsSharedWindowUsable());
}

class Depth16XTest : public DesktopCaptureXTest {
 protected:
  Depth16XTest() : DesktopCaptureXTest({640, 480, 16}) {}
};

TEST_F(Depth16XTest, OtherVisualsAreConvertedToFullChannels) {
  Display* display = client_->display();
  const unsigned long red = 0xF800;
  const unsigned long green = 0x07E0;
  Shown(*client_, {0, 0, 100, 100}, red);
  Shown(*client_, {100, 0, 100, 100}, green);
  auto capture = Make();
  const CaptureRect rect = Start(*capture, IGUI::MONITOR_FIRST);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  EXPECT_EQ(FramePixel(rect, 50, 50), 0xFF0000u);
  EXPECT_EQ(FramePixel(rect, 150, 50), 0x00FF00u);
  (void)display;
}

// The session's cycle over two buffers, with the screen drawn on in between:
// whatever the capture reads of the screen, each frame equals a grab of the
// whole screen, and its changes are those of a comparison of the whole
// frames.
TEST_P(CaptureFramesXTest, EveryFrameEqualsTheWholeScreenAndItsChangesTheWholeComparison) {
  Display* display = client_->display();
  const Window root = DefaultRootWindow(display);
  PaintRoot(0x3366CC);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const auto fill = [&](unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(display, gc, colour);
    XFillRectangle(display, root, gc, x, y, unsigned(w), unsigned(h));
  };
  // What is drawn before each grab; the frame is 1280 wide, so the last
  // block of a row (64 pixels from 1216) runs on into the next row.
  const std::vector<std::function<void()>> steps = {
      [] {},
      [&] { fill(0xFF0000, 10, 10, 3, 3); },
      [] {},
      [&] { fill(0x00FF00, 10, 10, 3, 3); },
      [&] {
        fill(0x0000FF, 300, 200, 40, 12);
        fill(0xFFFF00, 900, 700, 8, 80);
      },
      [] {},
      [&] { fill(0x00FFFF, 0, 64, 1, 1); },
      [&] { fill(0xFF00FF, 1279, 799, 1, 1); },
      [&] {
        for (int i = 0; i < 40; ++i) fill(0x010101 * unsigned(i * 5), 20 + i * 30, 400 + i, 4, 4);
      },
      [&] { fill(0x3366CC, 0, 0, 1280, 800); },
      [&] { fill(0x123456, 600, 300, 1, 1); },
      // A glyph and the caret beside it, and one far away: the near two are
      // fetched together, the far one alone.
      [&] {
        fill(0xABCDEF, 500, 500, 6, 13);
        fill(0xFEDCBA, 508, 500, 6, 13);
        fill(0x0F0F0F, 1100, 90, 6, 13);
      },
      [] {},
      // Pixels whose stored fourth byte is not 0: a band of whole rows (the
      // server writes it straight into a shared frame) and a small patch.
      [&] { PutWithFourthByte(display, root, 0, 100, 1280, 70, [](int x, int y) { return 0x010203UL * ((x + y) & 63); }); },
      [&] { PutWithFourthByte(display, root, 1250, 790, 30, 10, [](int x, int) { return 0x40UL * unsigned(x); }); },
      [] {},
      [&] { PutWithFourthByte(display, root, 0, 0, 1280, 800, [](int x, int y) { return 0x030201UL * ((x ^ y) & 31); }); },
  };
  auto capture = Make();
  const CaptureRect rect = Start(*capture, IGUI::ALL_MONITORS);
  ASSERT_EQ(rect.width, 1280);
  ExpectEveryFrameAsTheWholeScreen(*capture, rect, steps);
  XFreeGC(display, gc);
}

// A screen of odd height whose width is no multiple of the block size: a
// band's last block reads on into the first pixels of the band below. Each
// grab below fetches the whole screen (it was painted over whole), in
// bands that are compared as they arrive; the one pixel that differs sits
// where a band meets the next, in the first row of a band and in the last
// row of the screen.
class OddScreenXTest : public DesktopCaptureXTest, public ::testing::WithParamInterface<FrameCase> {
 protected:
  OddScreenXTest() : DesktopCaptureXTest(Options()) { frames_.shared = GetParam().sharedFrames; }
  static XvfbServer::Options Options() {
    XvfbServer::Options options{1000, 707, 24};
    options.sharedMemory = GetParam().serverShm;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Frames, OddScreenXTest,
                         ::testing::Values(FrameCase{"HeapFrames", false, true},
                                           FrameCase{"SharedFrames", true, true},
                                           FrameCase{"SharedFramesServerWithoutShm", true, false}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST_P(OddScreenXTest, ABandMeetingTheNextInAChangedBlockAndTheLastRowGiveTheWholeComparison) {
  Display* display = client_->display();
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const auto dot = [&](unsigned long colour, int x, int y) {
    XSetForeground(display, gc, colour);
    XFillRectangle(display, root, gc, x, y, 1, 1);
  };
  const auto picture = [display, root] {
    PutWithFourthByte(display, root, 0, 0, 1000, 707,
                      [](int x, int y) { return 0x010203UL * ((x + 3 * y) & 63); });
  };
  const std::vector<std::function<void()>> steps = {
      picture,
      [&] {
        picture();
        dot(0xFF00FF, 0, 128);
      },
      [&] {
        picture();
        dot(0x00FF00, 500, 706);
      },
      [&] {
        picture();
        dot(0x0000FF, 999, 127);
        dot(0x0000FF, 0, 640);
      },
      [] {},
      [&] {
        XSetForeground(display, gc, 0x3366CC);
        XFillRectangle(display, root, gc, 0, 0, 1000, 707);
      },
  };
  auto capture = Make();
  capture->SetBlockSize(64);
  const CaptureRect rect = Start(*capture, IGUI::ALL_MONITORS);
  ASSERT_EQ(rect.width, 1000);
  ASSERT_EQ(rect.height, 707);
  ExpectEveryFrameAsTheWholeScreen(*capture, rect, steps);
  XFreeGC(display, gc);
}

// The real grabber, counting the rectangles fetched from the server.
class CountingGrabber : public plat::IScreenGrabber {
 public:
  CountingGrabber(std::unique_ptr<plat::ScreenGrabber> real, std::vector<plat::Rect>& fetched)
      : real_(std::move(real)), fetched_(fetched) {}
  bool Prepare(int width, int height) override { return real_->Prepare(width, height); }
  bool Grab(const plat::Rect& r, std::uint8_t* frame, std::size_t stride) override {
    fetched_.push_back(r);
    return real_->Grab(r, frame, stride);
  }
  bool Alive() override { return real_->Alive(); }
  bool SharedMemory() const override { return real_->SharedMemory(); }
  bool TakeDamage(std::vector<plat::Rect>& out) override { return real_->TakeDamage(out); }

 private:
  std::unique_ptr<plat::ScreenGrabber> real_;
  std::vector<plat::Rect>& fetched_;
};

// The real grabber, running a drawing once between taking the damage and
// the grab: as another program drawing while the server serves the capture.
class DrawingGrabber : public plat::IScreenGrabber {
 public:
  DrawingGrabber(std::unique_ptr<plat::ScreenGrabber> real, std::function<void()>& draw)
      : real_(std::move(real)), draw_(draw) {}
  bool Prepare(int width, int height) override { return real_->Prepare(width, height); }
  bool Grab(const plat::Rect& r, std::uint8_t* frame, std::size_t stride) override {
    return real_->Grab(r, frame, stride);
  }
  bool GrabRawInBands(const plat::Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                      const RowsReady& ready) override {
    if (draw_) std::exchange(draw_, nullptr)();
    return real_->GrabRawInBands(r, frame, stride, bandRows, ready);
  }
  bool Alive() override { return real_->Alive(); }
  bool SharedMemory() const override { return real_->SharedMemory(); }
  bool TakeDamage(std::vector<plat::Rect>& out) override { return real_->TakeDamage(out); }

 private:
  std::unique_ptr<plat::ScreenGrabber> real_;
  std::function<void()>& draw_;
};

// A buffer catches up on a place drawn on in the cycle before, where the
// previous frame has that drawing already; drawn on again just before the
// grab fetches it, the place differs from the previous frame and is
// reported then (the damage tells of it only in the next cycle, when both
// frames hold it).
TEST_P(CaptureFramesXTest, ADrawingBetweenTheDamageAndTheGrabIsReported) {
  std::function<void()> duringGrab;
  auto capture = MakeWrapped([&duringGrab](std::unique_ptr<plat::ScreenGrabber> real) {
    return std::make_unique<DrawingGrabber>(std::move(real), duringGrab);
  });
  Display* xDisplay = client_->display();
  const Window root = DefaultRootWindow(xDisplay);
  PaintRoot(0x3366CC);
  GC gc = XCreateGC(xDisplay, root, 0, nullptr);
  const auto fill = [&](unsigned long colour) {
    XSetForeground(xDisplay, gc, colour);
    XFillRectangle(xDisplay, root, gc, 200, 150, 30, 20);
  };
  const std::vector<std::function<void()>> steps = {
      [] {},
      [] {},
      [&] { fill(0xFF0000); },
      [&] {
        duringGrab = [&] {
          fill(0x00FF00);
          client_->Sync();
        };
      },
      [] {},
  };
  const CaptureRect rect = Start(*capture, IGUI::ALL_MONITORS);
  ExpectEveryFrameAsTheWholeScreen(*capture, rect, steps);
  EXPECT_FALSE(duringGrab) << "drawn during a grab";
  XFreeGC(xDisplay, gc);
}

// Each of the two buffers catches up on what was drawn since its own grab,
// two cycles' worth: a place drawn on in both cycles, or a glyph and the
// caret beside it, is one request to the server, not one per drawing.
TEST_F(DesktopCaptureXTest, WhatWasDrawnCloseTogetherIsFetchedInOneRequest) {
  std::vector<plat::Rect> fetched;
  auto capture = MakeWrapped([&fetched](std::unique_ptr<plat::ScreenGrabber> real) {
    return std::make_unique<CountingGrabber>(std::move(real), fetched);
  });
  const CaptureRect rect = Start(*capture, IGUI::ALL_MONITORS);
  Display* xDisplay = client_->display();
  const Window root = DefaultRootWindow(xDisplay);
  GC gc = XCreateGC(xDisplay, root, 0, nullptr);
  std::uint8_t* previous = frames_.previous.data();
  std::uint8_t* current = frames_.current.data();
  unsigned long colour = 0x102030;
  const auto cycle = [&](const std::function<void()>& draw) {
    draw();
    client_->Sync();
    fetched.clear();
    ChangesList changes;
    EXPECT_TRUE(capture->CaptureFrame(rect, changes));
    std::swap(previous, current);
    capture->SetBuffers(&previous, &current);
  };
  const auto fill = [&](int x, int y, int w, int h) {
    XSetForeground(xDisplay, gc, colour += 0x010101);
    XFillRectangle(xDisplay, root, gc, x, y, unsigned(w), unsigned(h));
  };
  // Both buffers whole from the screen first.
  cycle([] {});
  cycle([] {});
  cycle([&] { fill(100, 100, 6, 13); });
  cycle([&] { fill(100, 100, 6, 13); });
  ASSERT_EQ(fetched.size(), 1u) << "the same place drawn on in two cycles";
  EXPECT_EQ(fetched[0], (plat::Rect{100, 100, 106, 113}));
  cycle([&] {
    fill(500, 500, 6, 13);
    fill(508, 500, 6, 13);
  });
  cycle([&] { fill(1100, 90, 6, 13); });
  ASSERT_EQ(fetched.size(), 2u) << "a glyph and its caret, and a place far away";
  EXPECT_EQ(fetched[0], (plat::Rect{500, 500, 514, 513}));
  EXPECT_EQ(fetched[1], (plat::Rect{1100, 90, 1106, 103}));
  XFreeGC(xDisplay, gc);
}

}  // namespace
