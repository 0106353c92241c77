// Viewer programs from Debian on the client's own local viewer listener
// ([VNC_Server] VNCServer=on), while the real client shares a private X
// server with the hub stand-in's viewer, as the web UI started it. Each
// viewer runs on an X server of its own and is judged on that server's
// screen: it shows the shared picture (at its colour level, or within a
// JPEG tolerance) through a change of the picture and a resize of the
// screen, and its click and key reach the shared screen once control is
// granted. Several viewers share the listener with the hub, and one closing
// or killed leaves the others and the share sound. Another user's viewer
// is refused, and so is another machine's unless allow_remote_hostip=yes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HubViewer.h"
#include "ProcessHarness.h"
#include "WindowFootprint.h"
#include "app/RunNorvShare.h"
#include "controller/UiTestSupport.h"
#include "platform/Fs.h"
#include "support/HangLimit.h"
#include "support/HubStandIn.h"
#include "support/InputRecorder.h"
#include "support/JpegFile.h"
#include "support/LibVncViewer.h"
#include "support/NetNamespace.h"
#include "support/RootScreenshot.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/ViewerScreen.h"
#include "support/XvfbServer.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using apptest::Command;
using apptest::HubViewer;
using testsupport::HubPeer;
using testsupport::HubRequest;
using testsupport::HubResponse;
using testsupport::HubStandIn;
using testsupport::kHangLimit;
using testsupport::View;
using testsupport::ViewerLook;

const char kAppId[] = "local-app";
const char kHostId[] = "local-host";

// The shared screen, and its size after the resize (the same shape, so
// that a viewer that scales keeps its proportions).
constexpr int kWidth = 800, kHeight = 600;
constexpr int kSmallWidth = 640, kSmallHeight = 480;
// Each viewer's own screen: room for its window and a menu bar.
constexpr int kViewerScreenW = 1024, kViewerScreenH = 768;

// A smooth picture (JPEG keeps it well) with sharp block edges, and those
// the test changes it to: moved, so that a viewer still showing an earlier
// one fails (the one after the resize also where the viewer's window still
// shows the old size's layout).
std::uint32_t First(int x, int y) {
  // Red and green rise across the screen and never wrap (the moved
  // pictures' corners included), where JPEG would blur a sharp step.
  const std::uint32_t r = (x * 5 / 16) & 0xFF, g = (y * 2 / 5) & 0xFF, b = ((x / 40 + y / 40) % 2) ? 200 : 40;
  return r << 16 | g << 8 | b;
}
std::uint32_t Second(int x, int y) { return First(x + 17, y + 9); }
std::uint32_t Third(int x, int y) { return First(x + 53, y + 31); }

// The picture as the root window's background, so that the server paints
// it again wherever a window (the client's sharing bar) uncovers it.
bool ShowOnRoot(Display* display, std::uint32_t (*picture)(int, int)) {
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                               ZPixmap, 0, nullptr, kWidth, kHeight, 32, 0);
  if (image == nullptr) return false;
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * kHeight));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) XPutPixel(image, x, y, picture(x, y));
  const Pixmap pixmap = XCreatePixmap(display, root, kWidth, kHeight, unsigned(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(display, gc);
  XDestroyImage(image);  // frees data
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XFreePixmap(display, pixmap);  // the window keeps it
  XClearWindow(display, root);
  XSync(display, False);
  return true;
}

// The hub's viewer served on a thread of its own, so that the share stays
// requested (a hub that stops asking counts as gone) while the test drives
// the viewer programs; paused whenever the test looks at its picture.
class ServedHubViewer {
 public:
  explicit ServedHubViewer(int fd) : viewer_(fd) {
    if (viewer_.error().empty()) Resume();
  }
  ~ServedHubViewer() { Pause(); }
  const std::string& error() const { return viewer_.error(); }

  // Serves on the test's thread until the hub's picture equals the shared
  // screen as the screenshot shows it, away from the client's windows.
  bool Shows(testsupport::XvfbServer& server, apptest::WindowFootprint& footprint, const std::string& shot,
             std::string* why) {
    Pause();
    const bool same = viewer_.ServeUntil([&] {
      testsupport::RootScreenshot screen;
      if (!testsupport::GrabRoot(server, shot, screen)) {
        *why = "no screenshot";
        return false;
      }
      const apptest::Picture got = viewer_.Current();
      if (got.width != screen.width || got.height != screen.height) {
        *why = "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " against " +
               std::to_string(screen.width) + "x" + std::to_string(screen.height);
        return false;
      }
      std::vector<bool> covered;
      footprint.Mark(covered, screen.width, screen.height);
      std::size_t differ = 0;
      for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
          const std::size_t at = std::size_t(y) * screen.width + x;
          differ += !covered[at] && got.pixels[at] != std::uint32_t(screen.At(x, y));
        }
      *why = std::to_string(differ) + " pixels differ";
      return differ == 0;
    });
    if (!same) *why = viewer_.error() + ": " + *why;
    Resume();
    return same;
  }

 private:
  void Resume() {
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_ && viewer_.ServeUntil([this] { return stop_.load(); })) {
      }
    });
  }
  void Pause() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  HubViewer viewer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A viewer program and how it shows the picture.
struct ViewerCase {
  const char* name;
  std::vector<std::string> argv;  // the address goes last
  ViewerLook look;
  bool windowManager = false;  // full screen needs one
  // Where it shows the resized screen: a viewer that scales the picture to
  // its window keeps the first size.
  int resizedW = kSmallWidth, resizedH = kSmallHeight;
};
void PrintTo(const ViewerCase& c, std::ostream* out) { *out << c.name; }

// The real client on a private X server showing First, sharing with the
// hub's viewer as the web UI started it, its local viewer listener open.
// The server is TigerVNC's Xvnc, whose RandR changes the size of its one
// monitor with the screen as a real display's does (Xvfb keeps its output
// at the first size).
class LocalViewerPrograms : public testing::Test {
 protected:
  static std::vector<std::string> SharedScreen() {
    return {"Xvnc", "-geometry", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-depth", "24",
            "-rfbport", "-1", "-SecurityTypes", "None"};
  }

  void SetUp() override {
    // Viewers the client closes must not end the test runner.
    ::signal(SIGPIPE, SIG_IGN);
    testsupport::SilenceLibVncClient();
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(ShowOnRoot(display_, First));
    footprint_ = std::make_unique<apptest::WindowFootprint>(xvfb_.display());
    ASSERT_TRUE(footprint_->ok());
  }
  void TearDown() override {
    hubViewer_.reset();
    ui_.reset();
    client_.reset();
    footprint_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Starts the client with these [VNC_Server] lines and has the web UI
  // share with the hub; false (with a failure) when a step failed.
  bool StartSharing(const std::string& vncServer = "hostip=127.0.0.1\n") {
    if (!folders_.WriteIni("[Tracking]\nlevel=4\n[VNC_Server]\nVNCServer=on\nport=0\n" + vncServer)) return false;
    std::map<std::string, std::string> env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      env[name] = "";
    const std::string binary = apptest::CopyProgram(apptest::ClientBinary(), dir_.path(), "Norv_Zederid");
    client_ = std::make_unique<apptest::Program>(std::vector<std::string>{binary, "-tray"}, env,
                                                 dir_.File("client.txt"));
    const int uiPort = client_->ok() ? folders_.UiPort(client_->pid()) : 0;
    if (uiPort == 0 || !folders_.WaitForLog(client_->pid(), "UPDATER_FINISHED")) {
      ADD_FAILURE() << "the client did not start: " << testsupport::ReadFile(dir_.File("client.txt"));
      return false;
    }
    const std::string accepted = "VNC_Server: local viewers are accepted on ";
    const std::string log = Log();
    const std::size_t at = log.find(accepted);
    const std::size_t portAt = at == std::string::npos ? at : log.find("(port ", at);
    if (portAt == std::string::npos) {
      ADD_FAILURE() << "no local viewer listener: " << log;
      return false;
    }
    port_ = std::atoi(log.c_str() + portAt + 6);
    ui_ = std::make_unique<uitest::UiClient>(uiPort);
    ui_->Send(Command("START", "hubhost=127.0.0.1&hubport=" + std::to_string(hub_.Port()) + "&appid=" + kAppId +
                                   "&hostid=" + kHostId + "&sharer=Sam"));
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    const std::string request = HubRequest(kAppId, kHostId);
    if (!peer || peer->Read(request.size()) != request) {
      ADD_FAILURE() << "no hub request: " << Log();
      return false;
    }
    peer->Write(HubResponse(200, "OK"));
    hubViewer_ = std::make_unique<ServedHubViewer>(peer->Release());
    if (!hubViewer_->error().empty() || Await("<id>STARTED</id>").empty()) {
      ADD_FAILURE() << hubViewer_->error() << ": " << Log();
      return false;
    }
    return true;
  }

  std::string Await(const std::string& fragment) {
    return ui_->ReadUntilContains(fragment, kHangLimit, &uiMessages_);
  }
  std::string Log() const { return client_ ? folders_.LogOf(client_->pid()) : std::string(); }
  std::string Address() const { return "127.0.0.1::" + std::to_string(port_); }

  // The source pixels of a width x height share that may show anything in
  // a viewer: those the client's windows covered at any time (and a JPEG
  // block beyond), and those around the shared screen's pointer, whose
  // shape a viewer may draw into its picture.
  const std::vector<bool>* Ignored(int width, int height) {
    footprint_->Mark(ignored_, width, height, 8);
    Window root = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &px, &py, &wx, &wy, &mask);
    for (int y = std::max(0, py - 32); y < std::min(height, py + 32); ++y)
      for (int x = std::max(0, px - 32); x < std::min(width, px + 32); ++x) ignored_[std::size_t(y) * width + x] = true;
    return &ignored_;
  }

  // Waits until the viewer's screen shows the view somewhere.
  bool WaitShown(Display* viewerScreen, View view, const ViewerLook& look, std::string* why, int* x = nullptr,
                 int* y = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      view.ignored = Ignored(view.sourceW, view.sourceH);
      if (testsupport::RootShowsSomewhere(viewerScreen, kViewerScreenW, kViewerScreenH, view, look, why, x, y))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling the screen, not timing
    }
    return false;
  }

  // Whether the hub's viewer shows the shared screen.
  void ExpectHubShowsTheScreen() {
    std::string why;
    EXPECT_TRUE(hubViewer_->Shows(xvfb_, *footprint_, dir_.File("root.ppm"), &why)) << why << "\n" << Log();
  }

  // The viewer program on a screen of its own.
  struct RunningViewer {
    std::unique_ptr<testsupport::XvfbServer> screen;
    Display* display = nullptr;
    pid_t pid = 0;
    ~RunningViewer() {
      if (display != nullptr) XCloseDisplay(display);
    }
  };
  void StartViewer(const ViewerCase& c, RunningViewer& viewer) {
    testsupport::XvfbServer::Options options;
    options.width = kViewerScreenW;
    options.height = kViewerScreenH;
    options.windowManager = c.windowManager;
    viewer.screen = std::make_unique<testsupport::XvfbServer>(options);
    ASSERT_TRUE(viewer.screen->ok()) << viewer.screen->error();
    std::vector<std::string> argv = c.argv;
    // gtk-vnc's viewer takes a display number; the others host::port.
    argv.push_back(argv[0] == "gvncviewer" ? "127.0.0.1:" + std::to_string(port_ - 5900) : Address());
    viewer.pid = viewer.screen->Start(argv);
    ASSERT_NE(viewer.pid, 0);
    viewer.display = XOpenDisplay(viewer.screen->display().c_str());
    ASSERT_NE(viewer.display, nullptr);
  }

  testsupport::XvfbServer xvfb_{{}, SharedScreen()};
  Display* display_ = nullptr;
  std::unique_ptr<apptest::WindowFootprint> footprint_;
  testsupport::TempDir dir_;
  apptest::ClientFolders folders_{dir_.path()};
  HubStandIn hub_;
  std::unique_ptr<apptest::Program> client_;
  std::unique_ptr<uitest::UiClient> ui_;
  std::unique_ptr<ServedHubViewer> hubViewer_;
  std::string uiMessages_;
  int port_ = 0;
  std::vector<bool> ignored_;
};

// JPEG at the quality levels viewers ask for by default (6 is the
// encoder's JPEG quality 60) rings up to 64 away from the picture's edges.
constexpr ViewerLook kJpeg{-1, true, 64};

class EachViewer : public LocalViewerPrograms, public testing::WithParamInterface<ViewerCase> {};

TEST_P(EachViewer, ShowsTheShareThroughAChangeAndAResizeAndDrivesTheScreen) {
  const ViewerCase& c = GetParam();
  ASSERT_TRUE(StartSharing());
  RunningViewer viewer;
  ASSERT_NO_FATAL_FAILURE(StartViewer(c, viewer));
  std::string why;
  ASSERT_TRUE(WaitShown(viewer.display, View{First, kWidth, kHeight, kWidth, kHeight}, c.look, &why))
      << why << "\n" << Log();

  ASSERT_TRUE(ShowOnRoot(display_, Second));
  ASSERT_TRUE(WaitShown(viewer.display, View{Second, kWidth, kHeight, kWidth, kHeight}, c.look, &why))
      << why << "\n" << Log();

  ASSERT_EQ(xvfb_.Run({"xrandr", "-s", std::to_string(kSmallWidth) + "x" + std::to_string(kSmallHeight)}), 0);
  ASSERT_TRUE(ShowOnRoot(display_, Third));
  int x = 0, y = 0;
  ASSERT_TRUE(
      WaitShown(viewer.display, View{Third, kSmallWidth, kSmallHeight, c.resizedW, c.resizedH}, c.look, &why, &x, &y))
      << why << "\n" << Log();
  ExpectHubShowsTheScreen();

  // Control granted: the viewer's click and key reach a window on the
  // shared screen where the viewer showed that point.
  ui_->Send(Command("RC_ENABLE", "Local Viewer"));
  ASSERT_NE(Await("<id>RC_ENABLED</id>"), "") << Log();
  testsupport::InputRecorder recorder(xvfb_.display(), kSmallWidth, kSmallHeight);
  ASSERT_TRUE(recorder.ok());
  const int targetX = 30, targetY = 200;
  ASSERT_EQ(viewer.screen->Run({"xdotool", "mousemove", std::to_string(x + targetX * c.resizedW / kSmallWidth),
                                std::to_string(y + targetY * c.resizedH / kSmallHeight), "click", "1", "key", "b"}),
            0);
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline &&
         std::find(lines.begin(), lines.end(), "KeyRelease b") == lines.end()) {
    const std::string line = recorder.Next(kHangLimit);
    if (line.empty()) break;
    lines.push_back(line);
  }
  std::string all;
  for (const std::string& line : lines) all += line + "; ";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ButtonPress 1"), lines.end()) << all << "\n" << Log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "KeyPress b"), lines.end()) << all;
  const std::pair<int, int> at = recorder.Pointer();
  // A scaling viewer's rounding may move the point by one.
  EXPECT_NEAR(at.first, targetX, c.resizedW == kSmallWidth ? 0 : 1) << " picture at " << x << "," << y;
  EXPECT_NEAR(at.second, targetY, c.resizedH == kSmallHeight ? 0 : 1);
  EXPECT_EQ(client_->Wait(std::chrono::milliseconds(0)), std::nullopt) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EachViewer,
    testing::Values(
        ViewerCase{"TigerVncFullColour",
                   {"vncviewer", "-FullScreen", "-Shared", "-AutoSelect=0", "-NoJPEG", "-PreferredEncoding", "tight"},
                   {-1, false},
                   true},
        ViewerCase{"TigerVncJpeg",
                   {"vncviewer", "-FullScreen", "-Shared", "-AutoSelect=0", "-PreferredEncoding", "tight",
                    "-QualityLevel=6"},
                   kJpeg,
                   true},
        ViewerCase{"TigerVnc64Colours",
                   {"vncviewer", "-FullScreen", "-Shared", "-AutoSelect=0", "-NoJPEG", "-PreferredEncoding", "hextile",
                    "-FullColor=0", "-LowColorLevel=1"},
                   {1, false},
                   true},
        ViewerCase{"TightVncDefault", {"xtightvncviewer", "-shared"}, {-1, false}},
        ViewerCase{"TightVncJpeg", {"xtightvncviewer", "-shared", "-encodings", "tight", "-quality", "6"}, kJpeg},
        ViewerCase{"TightVncBgr233", {"xtightvncviewer", "-shared", "-bgr233", "-encodings", "hextile"}, {2, false}},
        // gtk-vnc's viewer keeps its window and scales the picture into it.
        ViewerCase{"GtkVnc", {"gvncviewer"}, kJpeg, false, kWidth, kHeight},
        ViewerCase{"SsvncDefault", {"ssvncviewer", "-shared"}, kJpeg},
        ViewerCase{"Ssvnc16Bits", {"ssvncviewer", "-shared", "-16bpp", "-nojpeg"}, {3, false}},
        ViewerCase{"SsvncBgr233", {"ssvncviewer", "-shared", "-bgr233", "-encodings", "hextile copyrect"},
                   {2, false}}),
    [](const testing::TestParamInfo<ViewerCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// How many local viewers the client's log says have closed.
int ClosedViewers(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("Client connection id = "); at != std::string::npos;
       at = log.find("Client connection id = ", at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    count += line.find(" closed.") != std::string::npos;
  }
  return count;
}

// Viewers of three makes at once with the hub's: a libvncclient viewer
// that closes its connection, and ssvnc's viewer killed, leave TigerVNC's
// viewer and the hub's showing the next change, and the client sound.
TEST_F(LocalViewerPrograms, SeveralViewersWithTheHubAndOneClosingAndOneKilledLeaveTheOthersSound) {
  ASSERT_TRUE(StartSharing());
  const ViewerCase tiger{"TigerVnc", {"vncviewer", "-FullScreen", "-Shared", "-AutoSelect=0", "-NoJPEG"}, {}, true};
  const ViewerCase ssvnc{"Ssvnc", {"ssvncviewer", "-shared", "-nojpeg"}, {}};
  RunningViewer tigerViewer, ssvncViewer;
  ASSERT_NO_FATAL_FAILURE(StartViewer(tiger, tigerViewer));
  ASSERT_NO_FATAL_FAILURE(StartViewer(ssvnc, ssvncViewer));
  rfbClient* library = testsupport::ConnectLibVncViewer(port_, 8, 3, 4, "tight copyrect raw");
  ASSERT_NE(library, nullptr) << Log();
  const std::string libraryShows = testsupport::ServeLibVncViewerUntil(library, [&](std::string* why) {
    if (library->width != kWidth || library->height != kHeight) return *why = "size", false;
    const std::vector<bool>& ignored = *Ignored(kWidth, kHeight);
    std::size_t differ = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        differ += !ignored[std::size_t(y) * kWidth + x] &&
                  testsupport::ViewerPixel(library, x, y) != testsupport::InViewerFormat(library->format, First(x, y));
    *why = std::to_string(differ) + " pixels differ";
    return differ == 0;
  });
  EXPECT_EQ(libraryShows, "");
  std::string why;
  const View first{First, kWidth, kHeight, kWidth, kHeight};
  EXPECT_TRUE(WaitShown(tigerViewer.display, first, tiger.look, &why)) << why;
  EXPECT_TRUE(WaitShown(ssvncViewer.display, first, ssvnc.look, &why)) << why;
  ExpectHubShowsTheScreen();
  ASSERT_EQ(ClosedViewers(Log()), 0) << Log();

  // One closes its connection, one is killed (its socket closed by the
  // kernel with whatever was still unread).
  testsupport::CloseLibVncViewer(library);
  ASSERT_TRUE(folders_.WaitForLog(client_->pid(), " closed.")) << Log();
  ASSERT_EQ(::kill(ssvncViewer.pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (ClosedViewers(Log()) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the log, not timing
  EXPECT_EQ(ClosedViewers(Log()), 2) << Log();

  ASSERT_TRUE(ShowOnRoot(display_, Second));
  EXPECT_TRUE(WaitShown(tigerViewer.display, View{Second, kWidth, kHeight, kWidth, kHeight}, tiger.look, &why))
      << why << "\n" << Log();
  ExpectHubShowsTheScreen();

  // The share ends in order, with nothing gone wrong from its start on.
  hubViewer_.reset();
  ui_->Send(Command("STOP"));
  EXPECT_NE(Await("<id>STOPPED</id>"), "") << Log();
  ui_->Send(Command("END"));
  EXPECT_NE(Await("<id>ENDED</id>"), "") << Log();
  EXPECT_EQ(client_->Wait(kHangLimit), std::optional<int>(kExitNormal)) << Log();
  const std::string log = Log();
  const std::string sharing = log.substr(std::min(log.find("Hub conncetion info"), log.size()));
  EXPECT_NE(sharing, "");
  EXPECT_EQ(sharing.find(" ERROR: "), std::string::npos) << sharing;
}

// Another user of this machine gets nothing from the listener, not even
// the server's greeting; the sharer's own viewer is served meanwhile.
TEST_F(LocalViewerPrograms, AViewerOfAnotherLocalUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a viewer as another user";
  ASSERT_TRUE(StartSharing());
  const std::string theirs = dir_.File("theirs.jpg");
  EXPECT_NE(testsupport::RunProgramWithin({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "vncsnapshot",
                                           "-quiet", Address(), theirs},
                                          kHangLimit),
            0);
  EXPECT_FALSE(plat::fs::IsRegularFile(theirs));
  const std::string log = Log();
  const std::size_t refused = log.find("Refusing connection from 127.0.0.1:");
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_NE(log.find("it belongs to uid 65534, not to this user", refused), std::string::npos) << log;
  EXPECT_EQ(log.find("Local viewer connection id = "), std::string::npos) << log;

  const std::string ours = dir_.File("ours.jpg");
  EXPECT_EQ(testsupport::RunProgramWithin({"vncsnapshot", "-quiet", Address(), ours}, kHangLimit), 0) << Log();
  EXPECT_TRUE(plat::fs::IsRegularFile(ours));
  ExpectHubShowsTheScreen();
}

// Another machine: a viewer in a network namespace of its own, behind a
// veth link to this one, and the listener on every address of this one.
struct RemoteCase {
  const char* name;
  bool allowed;
};
void PrintTo(const RemoteCase& c, std::ostream* out) { *out << c.name; }

class RemoteViewer : public LocalViewerPrograms, public testing::WithParamInterface<RemoteCase> {};

TEST_P(RemoteViewer, IsServedOnlyWhenTheIniFileAllowsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  testsupport::NetNamespace other("nzlview");
  if (!other.ok()) GTEST_SKIP() << "ip netns is not usable here";
  // The link is made inside the namespace, so that it goes with it.
  const std::string inside = "nzlv" + std::to_string(::getpid() % 100000), here = inside + "h";
  const std::string subnet = "10.213." + std::to_string(::getpid() % 250) + ".";
  ASSERT_EQ(other.Exec({"ip", "link", "add", inside, "type", "veth", "peer", "name", here}), "");
  ASSERT_EQ(other.Exec({"ip", "link", "set", here, "netns", "1"}), "");
  ASSERT_EQ(testsupport::RunTool({"ip", "addr", "add", subnet + "1/24", "dev", here}), "");
  ASSERT_EQ(testsupport::RunTool({"ip", "link", "set", here, "up"}), "");
  ASSERT_EQ(other.Exec({"ip", "addr", "add", subnet + "2/24", "dev", inside}), "");
  ASSERT_EQ(other.Exec({"ip", "link", "set", inside, "up"}), "");
  ASSERT_EQ(other.Exec({"ip", "link", "set", "lo", "up"}), "");

  ASSERT_TRUE(StartSharing(std::string("hostip=0.0.0.0\nallow_remote_hostip=") + (GetParam().allowed ? "yes" : "no") +
                           "\n"));
  const std::string jpeg = dir_.File("remote.jpg");
  other.Exec({"vncsnapshot", "-quiet", "-encodings", "raw", "-quality", "100", subnet + "1::" + std::to_string(port_),
              jpeg});
  const std::string log = Log();
  if (!GetParam().allowed) {
    EXPECT_NE(log.find("WARN: VNC Server refuses the non-loopback address 0.0.0.0 (allow_remote_hostip is not yes); "
                       "keeping 127.0.0.1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VNC_Server: local viewers are accepted on 127.0.0.1 (port "), std::string::npos) << log;
    EXPECT_FALSE(plat::fs::IsRegularFile(jpeg));
    EXPECT_EQ(log.find("Local viewer connection id = "), std::string::npos) << log;
    return;
  }
  EXPECT_NE(log.find("WARN: VNC Server listens on the non-loopback address 0.0.0.0: anyone who reaches it sees the "
                     "screen"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Local viewer connection id = 0 accepted from " + subnet + "2:"), std::string::npos) << log;
  int width = 0, height = 0;
  const std::vector<unsigned char> rgb = testsupport::ReadJpegFile(jpeg, &width, &height);
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  // JPEG at quality 100 keeps the mean difference per colour below 2.
  const std::vector<bool>& ignored = *Ignored(kWidth, kHeight);
  double total = 0;
  std::size_t compared = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = std::size_t(y) * kWidth + x;
      if (ignored[at]) continue;
      ++compared;
      for (int c = 0; c < 3; ++c) total += std::abs(int(rgb[at * 3 + c]) - int((First(x, y) >> (16 - 8 * c)) & 0xFF));
    }
  ASSERT_GT(compared, ignored.size() / 2);
  EXPECT_LT(total / (compared * 3.0), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Settings, RemoteViewer,
                         testing::Values(RemoteCase{"NotAllowed", false}, RemoteCase{"Allowed", true}),
                         [](const testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

}  // namespace
