// Viewer programs from Debian against the reflector's viewer side over
// loopback TCP: vncsnapshot saves what it received as a JPEG, and
// TigerVNC's viewer shows it in a window on a private X server, in full
// colour and in its low colour levels, with each encoding it may prefer;
// TightVNC's, gtk-vnc's and ssvnc's viewers show it in their windows before
// and after a resize and a scroll, and bring their clicks and keys to the
// input.

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reflector/FbInfo.h"
#include "reflector/Reflector.h"
#include "support/JpegFile.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/ViewerScreen.h"
#include "support/XvfbServer.h"
#include "tests/reflector/ReflectorDoubles.h"
#include "tests/reflector/ViewerListener.h"
#include "vnc_server/IInputHandler.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace reflector_test;

namespace {

constexpr auto kHang = std::chrono::seconds(60);

// A smooth picture (JPEG keeps it well) with sharp block edges.
std::uint32_t Source(int x, int y) {
  const std::uint32_t r = (x / 3) & 0xFF, g = (y / 2) & 0xFF, b = ((x / 40 + y / 40) % 2) ? 200 : 40;
  return r << 16 | g << 8 | b;
}

class ViewerPrograms : public ::testing::Test {
 protected:
  void Start(int width, int height) {
    reflector = Reflector::Create(std::make_shared<FakeOwner>(), ReflectorConfig{});
    ASSERT_TRUE(reflector);
    fb = reflector->GetFrameBuffer();
    ASSERT_TRUE(fb->Resize(width, height));
    {
      auto lock = reflector->Enter();
      FB_INFO& info = reflector->GetFbInfo();
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) info.Pixels()[y * info.allocWidth + x] = Source(x, y);
    }
    listener = std::make_unique<ViewerListener>(reflector);
    ASSERT_NE(listener->Port(), 0);
  }
  void TearDown() override {
    listener.reset();
    fb.reset();
    reflector.reset();
  }
  std::string Address() const { return "127.0.0.1::" + std::to_string(listener->Port()); }

  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<IFrameBuffer> fb;
  std::unique_ptr<ViewerListener> listener;
};

TEST_F(ViewerPrograms, VncsnapshotSavesThePicture) {
  Start(640, 480);
  testsupport::TempDir dir;
  const std::string jpeg = dir.path() + "/snapshot.jpg";
  ASSERT_EQ(testsupport::RunProgramWithin({"vncsnapshot", "-quiet", "-encodings", "raw copyrect", "-quality", "100", Address(), jpeg}, kHang), 0);
  int width = 0, height = 0;
  const auto rgb = testsupport::ReadJpegFile(jpeg, &width, &height);
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 480);
  // JPEG is lossy: the mean difference per colour stays below 3 and no
  // pixel away from a block edge is off by more than 40.
  double total = 0;
  int worst = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = Source(x, y);
      const int expected[3] = {int(p >> 16) & 0xFF, int(p >> 8) & 0xFF, int(p) & 0xFF};
      const bool nearEdge = x % 40 < 2 || x % 40 > 37 || y % 40 < 2 || y % 40 > 37;
      for (int c = 0; c < 3; ++c) {
        const int diff = std::abs(int(rgb[(std::size_t(y) * width + x) * 3 + c]) - expected[c]);
        total += diff;
        if (!nearEdge && diff > worst) worst = diff;
      }
    }
  EXPECT_LT(total / (width * height * 3.0), 3.0);
  EXPECT_LE(worst, 40);
}

// Whether the root window of display shows the source picture exactly.
bool RootShowsSource(Display* display, int width, int height, std::string* why) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), AllPlanes,
                            ZPixmap);
  if (!image) {
    *why = "no image";
    return false;
  }
  bool same = true;
  for (int y = 0; y < height && same; ++y)
    for (int x = 0; x < width && same; ++x)
      if ((XGetPixel(image, x, y) & 0xFFFFFF) != Source(x, y)) {
        *why = "pixel " + std::to_string(x) + "," + std::to_string(y);
        same = false;
      }
  XDestroyImage(image);
  return same;
}

TEST_F(ViewerPrograms, TigerVncViewerShowsThePicture) {
  Start(320, 240);
  testsupport::XvfbServer::Options options;
  options.width = 320;
  options.height = 240;
  options.windowManager = true;
  testsupport::XvfbServer x(options);
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_NE(x.Start({"vncviewer", "-NoJPEG", "-FullScreen", "-PreferredEncoding", "raw", "-AutoSelect=0",
                     "-Shared", Address()}),
            0);
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  std::string why;
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    shown = RootShowsSource(display, 320, 240, &why);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the screen, not timing
  }
  XCloseDisplay(display);
  EXPECT_TRUE(shown) << why;
}

// TigerVNC's viewer in its colour levels (8, 64 and 256 colours, and full
// colour) and with each encoding it may prefer: every pixel on its screen
// is the source's colour reduced to the level's bits and widened again (the
// viewer widens with or without rounding: one step either way).
struct TigerCase {
  const char* name;
  int level;  // -1: full colour
  const char* encoding;
};
void PrintTo(const TigerCase& c, std::ostream* out) { *out << c.name; }

class TigerVncLevels : public ViewerPrograms, public ::testing::WithParamInterface<TigerCase> {};

using testsupport::LevelMaxima;

bool RootShowsLevel(Display* display, int width, int height, int level, std::string* why) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), AllPlanes,
                            ZPixmap);
  if (!image) {
    *why = "no image";
    return false;
  }
  const std::array<int, 3> maxima = LevelMaxima(level);
  bool same = true;
  for (int y = 0; y < height && same; ++y)
    for (int x = 0; x < width && same; ++x) {
      const std::uint32_t shown = XGetPixel(image, x, y) & 0xFFFFFF, source = Source(x, y);
      for (int c = 0; c < 3 && same; ++c) {
        const int max = maxima[c], value = int(source >> (16 - 8 * c)) & 0xFF;
        const int expected = (value * max + 127) / 255 * 255 / max;
        if (std::abs(int(shown >> (16 - 8 * c) & 0xFF) - expected) > 1) {
          *why = "pixel " + std::to_string(x) + "," + std::to_string(y) + " shows " + std::to_string(shown) +
                 " for " + std::to_string(source);
          same = false;
        }
      }
    }
  XDestroyImage(image);
  return same;
}

TEST_P(TigerVncLevels, ViewerShowsTheColoursOfItsLevel) {
  const TigerCase& c = GetParam();
  Start(320, 240);
  testsupport::XvfbServer::Options options;
  options.width = 320;
  options.height = 240;
  options.windowManager = true;
  testsupport::XvfbServer x(options);
  ASSERT_TRUE(x.ok()) << x.error();
  std::vector<std::string> argv{"vncviewer", "-NoJPEG", "-FullScreen", "-AutoSelect=0", "-Shared",
                                "-PreferredEncoding", c.encoding};
  if (c.level >= 0) {
    argv.push_back("-FullColor=0");
    argv.push_back("-LowColorLevel=" + std::to_string(c.level));
  }
  argv.push_back(Address());
  ASSERT_NE(x.Start(argv), 0);
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  std::string why;
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    shown = RootShowsLevel(display, 320, 240, c.level, &why);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the screen, not timing
  }
  XCloseDisplay(display);
  EXPECT_TRUE(shown) << why;
}

INSTANTIATE_TEST_SUITE_P(Levels, TigerVncLevels,
                         ::testing::Values(TigerCase{"EightColoursHextile", 0, "hextile"},
                                           TigerCase{"SixtyFourColoursTight", 1, "tight"},
                                           TigerCase{"TwoHundredFiftySixColoursRaw", 2, "raw"},
                                           TigerCase{"TwoHundredFiftySixColoursTight", 2, "tight"},
                                           TigerCase{"FullColourHextile", -1, "hextile"},
                                           TigerCase{"FullColourTight", -1, "tight"},
                                           TigerCase{"FullColourPrefersZrle", -1, "zrle"}),
                         [](const ::testing::TestParamInfo<TigerCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Viewers of other makes in a window of their own, which may sit anywhere
// on their display (below a menu bar, say): the picture is looked for on
// the root window. An exact viewer shows each pixel at the colour of its
// level; a JPEG viewer stays within the tolerance vncsnapshot's test keeps.
struct OtherViewerCase {
  const char* name;
  std::vector<std::string> argv;  // the address goes last
  int level;                      // -1: full colour; else as LevelMaxima
  bool jpeg;
  bool desktopSize;  // the viewer follows a resize; else it keeps its first size
  int resizedW = 400, resizedH = 300;  // where it shows the resized picture
};
void PrintTo(const OtherViewerCase& c, std::ostream* out) { *out << c.name; }

// The picture after a resize: the source moved, so that a viewer still
// showing the old picture fails.
std::uint32_t Shifted(int x, int y) { return Source(x + 17, y + 9); }

using testsupport::View;

bool RootShowsSomewhere(Display* display, int screenW, int screenH, const View& view, const OtherViewerCase& c,
                        std::string* why, int* foundX = nullptr, int* foundY = nullptr) {
  return testsupport::RootShowsSomewhere(display, screenW, screenH, view, testsupport::ViewerLook{c.level, c.jpeg}, why,
                                         foundX, foundY);
}

class OtherViewers : public ViewerPrograms, public ::testing::WithParamInterface<OtherViewerCase> {
 protected:
  bool WaitShown(Display* display, const View& view, std::string* why, int* x = nullptr, int* y = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline) {
      if (RootShowsSomewhere(display, kScreenW, kScreenH, view, GetParam(), why, x, y)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling the screen, not timing
    }
    return false;
  }
  // The case's viewer on a screen of its own (screen_, display_), connected
  // to the reflector, once it shows the first picture; x, y: where the
  // picture's corner lies on that screen.
  void ShowViewer(int* x = nullptr, int* y = nullptr) {
    testsupport::XvfbServer::Options options;
    options.width = kScreenW;
    options.height = kScreenH;
    screen_ = std::make_unique<testsupport::XvfbServer>(options);
    ASSERT_TRUE(screen_->ok()) << screen_->error();
    std::vector<std::string> argv = GetParam().argv;
    // gtk-vnc's viewer takes a display number; the others host::port.
    if (argv[0] == "gvncviewer")
      argv.push_back("127.0.0.1:" + std::to_string(listener->Port() - 5900));
    else
      argv.push_back(Address());
    ASSERT_NE(screen_->Start(argv), 0);
    display_ = XOpenDisplay(screen_->display().c_str());
    ASSERT_NE(display_, nullptr);
    std::string why;
    ASSERT_TRUE(WaitShown(display_, View{Source, 320, 240, 320, 240}, &why, x, y)) << why;
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    screen_.reset();
    ViewerPrograms::TearDown();
  }
  static constexpr int kScreenW = 480, kScreenH = 360;
  std::unique_ptr<testsupport::XvfbServer> screen_;
  Display* display_ = nullptr;
};

TEST_P(OtherViewers, ViewerShowsThePictureBeforeAndAfterAResize) {
  const OtherViewerCase& c = GetParam();
  Start(320, 240);
  ASSERT_NO_FATAL_FAILURE(ShowViewer());

  ASSERT_TRUE(fb->Resize(400, 300));
  {
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 400; ++x) info.Pixels()[y * info.allocWidth + x] = Shifted(x, y);
  }
  const FB_RECT all{0, 0, 400, 300};
  fb->RectChanged(&all);
  fb->UpdateComplete();
  // A viewer that follows the resize shows all of the new picture, in its
  // size or scaled to its window; one that does not keeps the part its
  // first size covers.
  const View resized = c.desktopSize ? View{Shifted, 400, 300, c.resizedW, c.resizedH} : View{Shifted, 320, 240, 320, 240};
  std::string why;
  EXPECT_TRUE(WaitShown(display_, resized, &why)) << why;
}

// What the viewers' input brings: pointer events and key events.
class RecordedInput : public IInputHandler {
 public:
  void PtrEvent(std::uint8_t mask, std::uint16_t x, std::uint16_t y) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pointer_.push_back({mask, x, y});
    changed_.notify_all();
  }
  void KeyEvent(std::uint8_t down, std::uint16_t, std::uint32_t key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back({down, key});
    changed_.notify_all();
  }
  void InputSourceClosed() override {}
  bool WaitPointer(int mask, int x, int y) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] {
      for (const auto& p : pointer_)
        if (p[0] == mask && p[1] == x && p[2] == y) return true;
      return false;
    });
  }
  // The key events so far, as (down, keysym).
  std::vector<std::pair<int, std::uint32_t>> Keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }
  bool WaitKey(int down, std::uint32_t key) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] {
      for (const auto& k : keys_)
        if (k.first == down && k.second == key) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::array<int, 3>> pointer_;
  std::vector<std::pair<int, std::uint32_t>> keys_;
};

// A click and a key in the viewer's window reach the shared screen's input
// at the picture's own position: one viewer of each make.
class OtherViewerInput : public OtherViewers {};

TEST_P(OtherViewerInput, ViewerInputReachesTheScreen) {
  auto input = std::make_shared<RecordedInput>();
  Start(320, 240);
  reflector->SetInputHandler(input);
  int ox = 0, oy = 0;
  ASSERT_NO_FATAL_FAILURE(ShowViewer(&ox, &oy));

  const std::string xdotool = "DISPLAY=" + screen_->display() + " xdotool ";
  ASSERT_EQ(std::system((xdotool + "mousemove " + std::to_string(ox + 40) + " " + std::to_string(oy + 30) +
                         " click 1 key b")
                            .c_str()),
            0);
  EXPECT_TRUE(input->WaitPointer(1, 40, 30));
  EXPECT_TRUE(input->WaitPointer(0, 40, 30));
  EXPECT_TRUE(input->WaitKey(1, 'b'));
  EXPECT_TRUE(input->WaitKey(0, 'b'));

}

// A viewer on a layout with AltGr (de here) sends its AltGr key's own
// keysym around what it comes with: the character's keysym, not the
// key's base one, and a key's keysym as without AltGr. The sharing host
// holds its own level three for as long.
TEST_P(OtherViewerInput, AltGrComesAsItsKeysymAroundTheCharacterAndTheKey) {
  auto input = std::make_shared<RecordedInput>();
  Start(320, 240);
  reflector->SetInputHandler(input);
  int ox = 0, oy = 0;
  ASSERT_NO_FATAL_FAILURE(ShowViewer(&ox, &oy));
  ASSERT_EQ(screen_->Run({"setxkbmap", "-layout", "de"}), 0);
  ASSERT_EQ(screen_->Run({"xdotool", "mousemove", std::to_string(ox + 40), std::to_string(oy + 30), "keydown",
                          "ISO_Level3_Shift", "key", "q", "key", "Left", "keyup", "ISO_Level3_Shift"}),
            0);
  EXPECT_TRUE(input->WaitKey(0, 0xFE03));
  const std::vector<std::pair<int, std::uint32_t>> sent{{1, 0xFE03}, {1, '@'},    {0, '@'},
                                                        {1, 0xFF51}, {0, 0xFF51}, {0, 0xFE03}};
  EXPECT_EQ(input->Keys(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OtherViewers,
    ::testing::Values(
        OtherViewerCase{"TightVncDefault", {"xtightvncviewer"}, -1, false, false},
        OtherViewerCase{"TightVncRaw", {"xtightvncviewer", "-encodings", "raw"}, -1, false, false},
        OtherViewerCase{"TightVncHextile", {"xtightvncviewer", "-encodings", "copyrect hextile"}, -1, false, false},
        OtherViewerCase{"TightVncJpeg", {"xtightvncviewer", "-encodings", "tight", "-quality", "9"}, -1, true, false},
        OtherViewerCase{"TightVncCompressLevel1", {"xtightvncviewer", "-encodings", "tight", "-compresslevel", "1", "-nojpeg"}, -1, false, false},
        OtherViewerCase{"TightVncBgr233Hextile", {"xtightvncviewer", "-bgr233", "-encodings", "hextile"}, 2, false, false},
        OtherViewerCase{"TightVncBgr233Tight", {"xtightvncviewer", "-bgr233", "-encodings", "tight"}, 2, false, false},
        // gtk-vnc's viewer keeps its window and scales the picture into it.
        OtherViewerCase{"GtkVnc", {"gvncviewer"}, -1, true, true, 320, 240},
        OtherViewerCase{"SsvncDefault", {"ssvncviewer"}, -1, true, true},
        OtherViewerCase{"SsvncNoJpeg", {"ssvncviewer", "-nojpeg"}, -1, false, true},
        OtherViewerCase{"Ssvnc16Bits", {"ssvncviewer", "-16bpp", "-nojpeg"}, 3, false, true},
        OtherViewerCase{"SsvncBgr233", {"ssvncviewer", "-bgr233", "-encodings", "hextile copyrect"}, 2, false, true}),
    [](const ::testing::TestParamInfo<OtherViewerCase>& info) { return std::string(info.param.name); });

std::uint32_t Scrolled(int x, int y) { return Source(x, y + 40); }

// A scroll (a move of most of the picture, the rows it uncovers drawn
// anew) reaches the viewer as the picture after it, whether it copies the
// moved part itself or is sent it.
TEST_P(OtherViewerInput, ViewerFollowsAScroll) {
  Start(320, 240);
  ASSERT_NO_FATAL_FAILURE(ShowViewer());
  {
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) info.Pixels()[y * info.allocWidth + x] = Scrolled(x, y);
  }
  FB_RECT moved{0, 0, 320, 200};
  moved.enc = 1;
  moved.src_x = 0;
  moved.src_y = 40;
  const FB_RECT uncovered{0, 200, 320, 40};
  fb->RectChanged(&moved);
  fb->RectChanged(&uncovered);
  fb->UpdateComplete();
  std::string why;
  EXPECT_TRUE(WaitShown(display_, View{Scrolled, 320, 240, 320, 240}, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OtherViewerInput,
    ::testing::Values(OtherViewerCase{"TightVnc", {"xtightvncviewer"}, -1, false, false},
                      OtherViewerCase{"GtkVnc", {"gvncviewer"}, -1, true, true, 320, 240},
                      OtherViewerCase{"Ssvnc", {"ssvncviewer", "-nojpeg"}, -1, false, true}),
    [](const ::testing::TestParamInfo<OtherViewerCase>& info) { return std::string(info.param.name); });

}  // namespace
