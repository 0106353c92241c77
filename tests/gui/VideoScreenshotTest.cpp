// What the screen shows (ImageMagick's import of a private Xvfb without a
// window manager, so windows sit where they were put): the detached video
// window's toolbar with two cameras and no stream, and the camera dialog
// without a camera; both also as golden pictures of the whole window.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "gui/CameraSetupDlg.h"
#include "gui/DetachedVideoWnd.h"
#include "gui/IGuiController.h"
#include "gui/RecordingVideoController.h"
#include "gui/VideoToolbarLayout.h"
#include "gui/VideoToolbarUndocked.h"
#include "gui/VideoWindows.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "support/GoldenPicture.h"
#include "support/HangLimit.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"
#include "video/CameraInfo.h"

namespace {

using plat::ui::WindowId;
using testsupport::RootScreenshot;

using Controller = VideoGuiController;

// Passes the host window's messages on to VideoWindows, whose toolbars send their requests to that
// window. The pointer starts null because the window has to exist before VideoWindows can be built
// with its id; a message that comes in between gets nullopt, meaning not handled here.
class Host : public plat::ui::WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message& message) override {
    return windows ? windows->OnVideoCommand(message) : std::nullopt;
  }
  sswtl::VideoWindows* windows = nullptr;
};

// Pixels of the rectangle (screen coordinates) that pass the test.
int CountIn(const RootScreenshot& shot, const plat::Rect& r, const std::function<bool(long long)>& test) {
  // Right and bottom are exclusive, so a rectangle from 10 to 14 covers four columns, and an empty
  // or inverted one counts 0.
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += test(shot.At(x, y)) ? 1 : 0;
  return n;
}
// Colours are packed as 0xRRGGBB, and a negative value passes none of the four tests. 0xD02020 is
// reddish: red 0xD0 is above 0xA0, green and blue 0x20 are below 0x60.
bool Reddish(long long c) { return c >= 0 && ((c >> 16) & 0xFF) > 0xA0 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60; }
// Blue is left out of the test, so cyan 0x00FFFF counts as well as pure green.
bool Greenish(long long c) { return c >= 0 && ((c >> 8) & 0xFF) > 0xA0 && ((c >> 16) & 0xFF) < 0x60; }
// The green floor separates this from plain red: 0xFF8000 passes here but fails Reddish, whose
// green must stay below 0x60.
bool Orange(long long c) { return c >= 0 && ((c >> 16) & 0xFF) > 0xC0 && ((c >> 8) & 0xFF) > 0x50 && (c & 0xFF) < 0x50; }
// The toolbar's own face, 0x222222, is dark by this measure too, so the test tells text from
// background only on light controls such as the dialog's list buttons.
bool Dark(long long c) { return c >= 0 && ((c >> 16) & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60; }

plat::Rect Offset(const plat::Rect& r, int dx, int dy) { return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

class VideoScreenshotTest : public xtest::XServerTest {
 protected:
  // Options is static because it runs while the base class is still being constructed, before this
  // object's own members exist.
  VideoScreenshotTest() : XServerTest(Options()) {}
  static testsupport::XvfbServer::Options Options() {
    testsupport::XvfbServer::Options o;
    o.width = 1280;
    o.height = 800;
    return o;
  }
  // Every picture overwrites the same file in the test's own directory. False means no usable
  // picture was taken, so callers check it before they count pixels.
  bool Grab(RootScreenshot& shot) { return testsupport::GrabRoot(server_, dir_.File("root.ppm"), shot); }
  static std::string Golden(const char* name) { return std::string(NORV_GUI_GOLDEN_DIR) + "/" + name; }
  // The camera dialog once it shows, or 0 at the hang limit.
  WindowId WaitForCameraDialog() {
    // Runs on the helper thread while the test's thread is inside DoModal. The loop needs no
    // sleep, as each pass starts an xdotool process and waits for it. xdotool prints one decimal
    // id per line and stoull stops at the first line break, so the first match is taken.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = Tool({"xdotool", "search", "--onlyvisible", "--name", "^Web Camera Setup$"});
      if (!out.empty()) return std::stoull(out);
    }
    return 0;
  }

  testsupport::TempDir dir_;
};

// Two cameras and no stream is the state whose label is "Camera Off". The test finds the toolbar
// on the screen by the layout functions, then checks colours in chosen areas before it compares
// the whole window with its golden picture.
TEST_F(VideoScreenshotTest, DetachedToolbarWithTwoCamerasSaysCameraOff) {
  auto video = std::make_shared<RecordingVideoController>();
  RecordingVideoController::State s;
  s.cameraCount = 2;
  video->Set(s);
  Host host;
  plat::ui::WindowSpec spec;
  spec.className = "Test host";
  spec.rect = plat::Rect{600, 0, 1200, 400};
  spec.style = plat::ui::kStyleVisible;
  const WindowId hostWindow = plat::ui::Create(spec, &host);
  ASSERT_NE(0u, hostWindow);
  fancytest::FakeClock clock;
  {
    sswtl::VideoWindows windows(std::make_shared<Controller>(video), hostWindow, clock.Factory());
    host.windows = &windows;
    windows.OnCreate();
    windows.UndockVideo("Video");
    const WindowId detached = windows.Detached()->Window();
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(detached); }));

    const plat::Rect frame = plat::ui::WindowRect(detached);
    const plat::Rect client = plat::ui::ClientRect(detached);
    // The toolbar is centred along the client area's bottom edge. With a client 400 wide and a
    // toolbar 280 wide it would start (400 - 280) / 2 = 60 pixels in. The frame's corner serves as
    // the client's origin, which holds as long as no window manager adds borders.
    const int left = frame.left + (static_cast<int>(client.Width()) - sswtl::video::kToolbarWidth) / 2;
    const int top = frame.top + static_cast<int>(client.Height()) - sswtl::video::kToolbarHeight;
    const plat::Rect strip = Offset(sswtl::video::StripRect(sswtl::video::kToolbarWidth), left, top);
    const plat::Rect settings = Offset(sswtl::video::SlotRect(sswtl::video::kToolbarWidth, 1), left, top);
    const plat::Rect between = Offset(plat::Rect{41, 25, 59, 55}, left, top);  // between two slots

    RootScreenshot shot;
    // Drawn once shown; a bound only ends a hung test.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    bool drawn = false;
    // This thread owns the windows, so every pass goes through RunUntil before the next picture;
    // its condition already holds, which keeps that call short.
    while (!drawn && std::chrono::steady_clock::now() < deadline) {
      xtest::RunUntil([] { return true; });
      // A failed grab is not counted. More than 20 red pixels stand for drawn text rather than a
      // stray dot.
      drawn = Grab(shot) && CountIn(shot, strip, Reddish) > 20;
    }
    ASSERT_TRUE(drawn) << "no red \"Camera Off\" in the strip";
    // With cameras present and nothing streaming, one label belongs in the strip, so a single
    // green or orange pixel there is already a failure.
    EXPECT_EQ(0, CountIn(shot, strip, Greenish));
    EXPECT_EQ(0, CountIn(shot, strip, Orange));
    // The toolbar's face between the buttons, a button's face in its slot.
    EXPECT_TRUE(testsupport::NearRgb(shot.At(between.left + 5, between.top + 5), 0x222222));
    // A slot 40 by 40 has 1600 pixels, so more than a quarter of them must differ from the
    // toolbar's face.
    EXPECT_GT(CountIn(shot, settings, [](long long c) { return !testsupport::NearRgb(c, 0x222222); }), 400);

    std::string verdict;
    EXPECT_TRUE(xtest::RunUntil([&] {
      return testsupport::WindowMatchesGolden(server_, detached, Golden("detached-video-two-cameras.png"),
                                              dir_.File("detached.xwd"), &verdict);
    })) << "differing pixels: " << verdict;
  }
  plat::ui::Destroy(hostWindow);
}

// DoModal holds the test's thread until the dialog closes, so a second thread plays the user: it
// finds the dialog, takes its pictures and ends it with Escape. The results go into locals that
// are checked after the join.
TEST_F(VideoScreenshotTest, CameraDialogWithoutCameraShowsOnlyTheCameraRow) {
  auto video = std::make_shared<RecordingVideoController>();
  sswtl::CWebCameraSetupDlg dialog(std::make_shared<Controller>(video), std::make_shared<const IGUI::CameraList>(), 0);
  const auto tmpl = sswtl::CWebCameraSetupDlg::Template();
  auto place = [&tmpl](int id) { return plat::ui::ControlPixels(tmpl, id); };
  bool drawn = false;
  int cameraText = 0;
  // Starts at -1 because 0 is the expected result: a helper thread that gave up early must not
  // look like an empty box.
  int resolutionText = -1;
  bool golden = false;
  std::string verdict;
  std::thread person([&] {
    // WaitForCameraDialog has a limit of its own; this one starts before that wait, so both loops
    // below share what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    const WindowId window = WaitForCameraDialog();
    if (!window) return;
    const plat::Rect frame = plat::ui::WindowRect(window);
    // Inside the list buttons, off their borders.
    auto inner = [&](int id) {
      const plat::Rect r = place(id);
      return Offset(plat::Rect{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3}, frame.left, frame.top);
    };
    RootScreenshot shot;
    while (!drawn && std::chrono::steady_clock::now() < deadline) {
      drawn = Grab(shot) && CountIn(shot, inner(sswtl::CWebCameraSetupDlg::kIdCameraBox), Dark) > 20;
    }
    // Both counts come from the last picture, so they describe the two boxes at the same moment.
    cameraText = CountIn(shot, inner(sswtl::CWebCameraSetupDlg::kIdCameraBox), Dark);
    resolutionText = CountIn(shot, inner(sswtl::CWebCameraSetupDlg::kIdResolutionBox), Dark);
    while (!golden && std::chrono::steady_clock::now() < deadline) {
      golden = testsupport::WindowMatchesGolden(server_, window, Golden("camera-setup-no-camera.png"),
                                                dir_.File("dialog.xwd"), &verdict);
    }
    // Has to follow the last comparison, since Escape closes the window being compared and lets
    // DoModal return.
    Tool(xtest::XdotoolKeys("Escape", window));
  });
  dialog.DoModal(0);
  // The join also makes the thread's writes to the captured locals visible here; they are plain
  // variables without a lock.
  person.join();
  ASSERT_TRUE(drawn);
  EXPECT_GT(cameraText, 20);      // "No camera found"
  EXPECT_EQ(0, resolutionText);   // disabled and empty
  EXPECT_TRUE(golden) << "differing pixels: " << verdict;
}

// A camera name wider than its list button is cut inside the button and
// keeps the drop mark: nothing of it shows beside the button, over the
// group's space or the hint.
TEST_F(VideoScreenshotTest, ALongCameraNameStaysInsideItsBoxWithTheDropMark) {
  auto video = std::make_shared<RecordingVideoController>();
  auto cameras = std::make_shared<IGUI::CameraList>();
  CameraInfo camera;
  camera.handle = 1;
  camera.name = "Integrated HD Webcam with a very long product name (USB 3.0 SuperSpeed)";
  camera.deviceId = "usb-1";
  camera.resolutions = {{640, 480, 30, 1}};
  cameras->push_back(camera);
  sswtl::CWebCameraSetupDlg dialog(std::make_shared<Controller>(video), cameras, 0);
  const auto tmpl = sswtl::CWebCameraSetupDlg::Template();
  auto place = [&tmpl](int id) { return plat::ui::ControlPixels(tmpl, id); };
  const plat::Rect box = place(sswtl::CWebCameraSetupDlg::kIdCameraBox);
  const plat::Rect hint = place(sswtl::CWebCameraSetupDlg::kIdCameraHint);
  // The counts expected to be 0 start at -1 and those expected to be large start at 0, so values
  // the thread did not reach fail the checks.
  int inside = 0, left = -1, right = -1, mark = 0;
  std::thread person([&] {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    const WindowId window = WaitForCameraDialog();
    if (!window) return;
    const plat::Rect frame = plat::ui::WindowRect(window);
    // Takes a horizontal range in dialog coordinates and keeps the camera button's rows, less 2
    // pixels at top and bottom for its border. Text that runs out sideways stays in these rows.
    auto onScreen = [&](int l, int r) {
      return plat::Rect{frame.left + l, frame.top + box.top + 2, frame.left + r, frame.top + box.bottom - 2};
    };
    RootScreenshot shot;
    // Once the name is drawn, the counts beside the button use this same picture, so their zeros
    // cannot come from a dialog that was not painted yet.
    while (inside <= 20 && std::chrono::steady_clock::now() < deadline) {
      if (Grab(shot)) inside = CountIn(shot, onScreen(box.left + 2, box.right - 2), Dark);
    }
    // Beside the button: from the dialog's edge, and up to the hint.
    left = CountIn(shot, onScreen(0, box.left - 1), Dark);
    right = CountIn(shot, onScreen(box.right + 1, hint.left - 1), Dark);
    // Looks at the button's last fifth: for one from 100 to 300 that is 260 up to 298.
    mark = CountIn(shot, onScreen(box.right - box.Width() / 5, box.right - 2), Dark);
    Tool(xtest::XdotoolKeys("Escape", window));
  });
  dialog.DoModal(0);
  person.join();
  EXPECT_GT(inside, 20);
  EXPECT_EQ(0, left);
  EXPECT_EQ(0, right);
  EXPECT_GT(mark, 3) << "no drop mark at the button's right end";
}

}  // namespace
