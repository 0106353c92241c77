// Local viewers on the client's own viewer listener ([VNC_Server]
// VNCServer=on, 127.0.0.1, a port the system picks): the real client on a
// private Xvfb shares that screen with the first viewer that connects, and
// RFB viewers written elsewhere must show it. libvncclient at 32, 16 and
// 8 bits per pixel (BGR233) equals the screen pixel for pixel, before and
// after the screen changes; a viewer that asks for a colour map shows the
// map's nearest colours; vncsnapshot's JPEG stays within a JPEG
// tolerance; TigerVNC's viewer, full screen on a second Xvfb, shows the
// same pixels as the first.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessHarness.h"
#include "support/HangLimit.h"
#include "support/JpegFile.h"
#include "support/LibVncViewer.h"
#include "support/LoopbackParticipant.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "WindowFootprint.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using testsupport::kHangLimit;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A screen as 0xRRGGBB pixels, rows top down, and which of them the
// client's own windows cover (the sharing bar and its hints float above the
// shared screen and are not part of it).
struct Screen {
  std::vector<std::uint32_t> pixels;
  std::vector<bool> covered;
};

// Marks the pixels of every viewable top-level window: on this display
// without a window manager they are all the client's.
void MarkClientWindows(Display* display, std::vector<bool>& covered) {
  covered.assign(std::size_t(kWidth) * kHeight, false);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
    const int border = a.border_width;
    for (int y = std::max(0, a.y); y < std::min(kHeight, a.y + a.height + 2 * border); ++y)
      for (int x = std::max(0, a.x); x < std::min(kWidth, a.x + a.width + 2 * border); ++x)
        covered[std::size_t(y) * kWidth + x] = true;
  }
  if (children != nullptr) XFree(children);
}

// The root window of the display, as a viewer should see it where the
// client's windows leave it uncovered.
bool GrabRoot(Display* display, Screen& out) {
  XGrabServer(display);  // windows and pixels of one moment
  MarkClientWindows(display, out.covered);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  XUngrabServer(display);
  XSync(display, False);
  if (image == nullptr) return false;
  out.pixels.resize(std::size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) out.pixels[std::size_t(y) * kWidth + x] = XGetPixel(image, x, y) & 0xFFFFFF;
  XDestroyImage(image);
  return true;
}

// Draws a gradient block whose every pixel differs from its neighbours in
// all three colours, so that a wrong shift or scale in any format shows.
void DrawGradient(Display* display, int x0, int y0, int w, int h, int seed) {
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, nullptr,
                               unsigned(w), unsigned(h), 32, 0);
  ASSERT_NE(image, nullptr);
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      XPutPixel(image, x, y, ((x * 3 + seed) & 0xFF) << 16 | ((y * 2 + seed) & 0xFF) << 8 | ((x ^ y) & 0xFF));
  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, x0, y0, unsigned(w), unsigned(h));
  XFreeGC(display, gc);
  XDestroyImage(image);  // frees data
  XSync(display, False);
}

// "" when the client's framebuffer shows the screen, else where it does not.
std::string Difference(const rfbClient* client, const Screen& screen) {
  if (client->width != kWidth || client->height != kHeight)
    return "size " + std::to_string(client->width) + "x" + std::to_string(client->height);
  std::size_t count = 0;
  std::string first;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = std::size_t(y) * kWidth + x;
      if (screen.covered[at]) continue;
      const std::uint32_t actual = testsupport::ViewerPixel(client, x, y);
      const std::uint32_t expected = testsupport::InViewerFormat(client->format, screen.pixels[at]);
      if (actual != expected && count++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, " the first at %d,%d: %x against %x", x, y, actual, expected);
        first = text;
      }
    }
  return count == 0 ? std::string() : std::to_string(count) + " pixels differ," + first;
}

// One client and its screen for the whole suite: every viewer connects to
// the same listener, as local viewers do.
class LocalViewerEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A viewer the client drops must not end the test runner.
    ::signal(SIGPIPE, SIG_IGN);
    testsupport::SilenceLibVncClient();
    testsupport::XvfbServer::Options options;
    options.width = kWidth;
    options.height = kHeight;
    xvfb_ = new testsupport::XvfbServer(options);
    dir_ = new testsupport::TempDir();
    folders_ = new apptest::ClientFolders(dir_->path());
    if (!xvfb_->ok()) return;
    // A plaid root with a gradient in it.
    xvfb_->Run({"xsetroot", "-mod", "7", "5", "-fg", "#e07010", "-bg", "#1040a0"});
    display_ = XOpenDisplay(xvfb_->display().c_str());
    if (display_ == nullptr) return;
    DrawGradient(display_, 40, 60, 256, 128, 0);
    if (!folders_->WriteIni("[VNC_Server]\nVNCServer=on\nhostip=127.0.0.1\nport=0\n")) return;
    const std::string binary = apptest::CopyProgram(apptest::ClientBinary(), dir_->path(), "Norv_Zederid");
    std::map<std::string, std::string> env = folders_->Environment();
    env["DISPLAY"] = xvfb_->display();
    client_ = new apptest::Program({binary, "-tray"}, env, dir_->File("client.txt"));
    if (!client_->ok()) return;
    const std::string accepted = "VNC_Server: local viewers are accepted on 127.0.0.1 (port ";
    if (!folders_->WaitForLog(client_->pid(), accepted, kHangLimit))
      return;
    const std::string log = folders_->LogOf(client_->pid());
    port_ = std::atoi(log.c_str() + log.find(accepted) + accepted.size());
  }
  static void TearDownTestSuite() {
    delete client_;
    if (display_ != nullptr) XCloseDisplay(display_);
    delete folders_;
    delete dir_;
    delete xvfb_;
    client_ = nullptr;
    display_ = nullptr;
    folders_ = nullptr;
    dir_ = nullptr;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(client_ && client_->ok());
    ASSERT_GT(port_, 0) << folders_->LogOf(client_->pid());
  }

  // The client's log, for failure messages.
  static std::string ClientLog() { return folders_->LogOf(client_->pid()); }

  static std::string Address() { return "127.0.0.1::" + std::to_string(port_); }

  static testsupport::XvfbServer* xvfb_;
  static testsupport::TempDir* dir_;
  static apptest::ClientFolders* folders_;
  static apptest::Program* client_;
  static Display* display_;
  static int port_;
};

testsupport::XvfbServer* LocalViewerEndToEnd::xvfb_ = nullptr;
testsupport::TempDir* LocalViewerEndToEnd::dir_ = nullptr;
apptest::ClientFolders* LocalViewerEndToEnd::folders_ = nullptr;
apptest::Program* LocalViewerEndToEnd::client_ = nullptr;
Display* LocalViewerEndToEnd::display_ = nullptr;
int LocalViewerEndToEnd::port_ = 0;

struct ViewerFormat {
  const char* name;
  int bitsPerSample, samplesPerPixel, bytesPerPixel;
  const char* encodings;
};
void PrintTo(const ViewerFormat& f, std::ostream* out) { *out << f.name; }

class LibVncClientOnLocalListener : public LocalViewerEndToEnd, public testing::WithParamInterface<ViewerFormat> {
 protected:
  void TearDown() override { testsupport::CloseLibVncViewer(viewer_); }

  // Serves the viewer's messages until its picture equals the screen.
  bool ServeUntilItShowsTheScreen() {
    const std::string failure = testsupport::ServeLibVncViewerUntil(viewer_, [this](std::string* why) {
      Screen screen;
      if (!GrabRoot(display_, screen)) {
        *why = "no root image";
        return false;
      }
      *why = Difference(viewer_, screen);
      return why->empty();
    });
    if (!failure.empty()) ADD_FAILURE() << failure;
    return failure.empty();
  }

  rfbClient* viewer_ = nullptr;
};

TEST_P(LibVncClientOnLocalListener, ShowsTheScreenPixelForPixelThroughChanges) {
  const ViewerFormat& f = GetParam();
  viewer_ = testsupport::ConnectLibVncViewer(port_, f.bitsPerSample, f.samplesPerPixel, f.bytesPerPixel, f.encodings);
  ASSERT_NE(viewer_, nullptr) << "handshake failed\n" << ClientLog();
  ASSERT_TRUE(ServeUntilItShowsTheScreen());

  // The capture finds the change and the viewer's next requests bring it.
  DrawGradient(display_, 300, 200, 200, 150, 1 + f.bytesPerPixel * 40);
  ASSERT_TRUE(ServeUntilItShowsTheScreen());
}

INSTANTIATE_TEST_SUITE_P(Formats, LibVncClientOnLocalListener,
                         testing::Values(ViewerFormat{"Raw32", 8, 3, 4, "raw"},
                                         ViewerFormat{"Raw16", 5, 3, 2, "copyrect raw"},
                                         ViewerFormat{"Bgr233", 2, 3, 1, "copyrect raw"},
                                         ViewerFormat{"Tight16", 5, 3, 2, "tight copyrect"}),
                         [](const testing::TestParamInfo<ViewerFormat>& info) { return std::string(info.param.name); });

// A viewer in a 256-entry colour map, as 8-bit viewer modes ask for one:
// written here from the protocol (libvncclient cannot read the map
// message), raw rectangles only, on its own socket.
class ColourMapViewer {
 public:
  explicit ColourMapViewer(int port) : fd_(testsupport::ConnectLoopback(port)) {
    if (fd_ < 0) return;
    // Only a hang ends on this: every read waits for what the client owes.
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t version[12], security[4], init[24], shared = 1;
    if (!Read(version, 12) || !Write("RFB 003.003\n", 12) || !Read(security, 4) || !Write(&shared, 1) ||
        !Read(init, 24))
      return;
    std::vector<std::uint8_t> name(Be32(init + 20));
    if (!Read(name.data(), name.size())) return;
    width_ = Be16(init);
    height_ = Be16(init + 2);
    picture_.assign(std::size_t(width_) * height_, 0);
    // 8 bits a pixel, depth 8, no true colour: maxima and shifts mean nothing.
    const std::uint8_t format[20] = {0, 0, 0, 0, 8, 8};
    const std::uint8_t encodings[8] = {2, 0, 0, 1, 0, 0, 0, 0};  // raw
    ok_ = Write(format, sizeof format) && Write(encodings, sizeof encodings) && Request(false);
  }
  ~ColourMapViewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Reads the client's messages until the picture shows the screen, asking
  // for more after each update (so a request is always open). "" then, else
  // why not.
  std::string ServeUntilItShows(Display* display) {
    std::string why = "no update";
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (ok_ && std::chrono::steady_clock::now() < deadline) {
      std::uint8_t type;
      if (!Read(&type, 1)) return "connection lost after: " + why;
      if (type == 1) {
        if (!ReadMap()) return "bad colour map";
        continue;
      }
      if (type != 0) return "message type " + std::to_string(type);
      if (!ReadUpdate()) return "bad update";
      Screen screen;
      if (!GrabRoot(display, screen)) return "no root image";
      why = Difference(screen);
      // One request stays open, for the next call.
      if (!Request(true)) return "request failed";
      if (why.empty()) return "";
    }
    return why;
  }

 private:
  static std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
  static std::uint32_t Be32(const std::uint8_t* p) { return std::uint32_t(Be16(p)) << 16 | Be16(p + 2); }
  bool Read(void* bytes, std::size_t length) { return ok_ = testsupport::ReadExactly(fd_, bytes, length); }
  bool Write(const void* bytes, std::size_t length) {
    return ::send(fd_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  bool Request(bool incremental) {
    const std::uint8_t request[10] = {3, std::uint8_t(incremental ? 1 : 0), 0, 0, 0, 0,
                                      std::uint8_t(width_ >> 8), std::uint8_t(width_),
                                      std::uint8_t(height_ >> 8), std::uint8_t(height_)};
    return Write(request, sizeof request);
  }
  bool ReadMap() {
    std::uint8_t header[5];
    if (!Read(header, 5)) return false;
    const unsigned first = Be16(header + 1), count = Be16(header + 3);
    if (map_.size() < first + count) map_.resize(first + count);
    for (unsigned i = 0; i < count; ++i) {
      std::uint8_t rgb[6];
      if (!Read(rgb, 6)) return false;
      map_[first + i] = {Be16(rgb), Be16(rgb + 2), Be16(rgb + 4)};
    }
    nearest_.clear();
    return true;
  }
  bool ReadUpdate() {
    std::uint8_t header[3];
    if (!Read(header, 3)) return false;
    for (unsigned i = 0, count = Be16(header + 1); i < count; ++i) {
      std::uint8_t r[12];
      if (!Read(r, 12)) return false;
      const int x = Be16(r), y = Be16(r + 2), w = Be16(r + 4), h = Be16(r + 6);
      const std::int32_t encoding = static_cast<std::int32_t>(Be32(r + 8));
      if (encoding != 0 || x + w > width_ || y + h > height_) return false;
      std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
      for (int j = 0; j < h; ++j) {
        if (!Read(row.data(), row.size())) return false;
        std::copy(row.begin(), row.end(), picture_.begin() + std::ptrdiff_t(std::size_t(y + j) * width_ + x));
      }
    }
    return true;
  }
  // The entry of the map nearest to a colour, in 16 bits per component.
  int Nearest(std::uint32_t rgb) {
    const auto known = nearest_.find(rgb);
    if (known != nearest_.end()) return known->second;
    long long best = -1;
    int index = -1;
    for (std::size_t i = 0; i < map_.size(); ++i) {
      long long sum = 0;
      for (int c = 0; c < 3; ++c) {
        const long long d = static_cast<long long>(map_[i][c]) - static_cast<long long>((rgb >> (16 - 8 * c) & 0xFF) * 257);
        sum += d * d;
      }
      if (best < 0 || sum < best) {
        best = sum;
        index = static_cast<int>(i);
      }
    }
    return nearest_[rgb] = index;
  }
  // "" when every uncovered pixel shows the map's nearest colour.
  std::string Difference(const Screen& screen) {
    if (map_.empty()) return "no colour map";
    if (width_ != kWidth || height_ != kHeight) return "size";
    std::size_t count = 0;
    std::string first;
    for (std::size_t at = 0; at < picture_.size(); ++at) {
      if (screen.covered[at]) continue;
      const int expected = Nearest(screen.pixels[at]);
      const int shown = picture_[at];
      // Entries of one colour are as good as each other.
      if (shown != expected && (shown >= int(map_.size()) || map_[std::size_t(shown)] != map_[std::size_t(expected)]) &&
          count++ == 0)
        first = " the first at " + std::to_string(at % kWidth) + "," + std::to_string(at / kWidth) + ": index " +
                std::to_string(shown) + " for " + std::to_string(screen.pixels[at]);
    }
    return count == 0 ? std::string() : std::to_string(count) + " pixels differ," + first;
  }

  int fd_ = -1;
  bool ok_ = false;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> picture_;
  std::vector<std::array<std::uint16_t, 3>> map_;
  std::map<std::uint32_t, int> nearest_;
};

TEST_F(LocalViewerEndToEnd, ColourMapViewerShowsTheNearestColoursOfItsMap) {
  ColourMapViewer viewer(port_);
  ASSERT_TRUE(viewer.ok()) << "handshake failed\n" << ClientLog();
  ASSERT_EQ(viewer.ServeUntilItShows(display_), "") << ClientLog();
  DrawGradient(display_, 120, 300, 200, 120, 77);
  EXPECT_EQ(viewer.ServeUntilItShows(display_), "");
}

TEST_F(LocalViewerEndToEnd, VncsnapshotSavesTheScreenWithinAJpegTolerance) {
  const std::string jpeg = dir_->File("snapshot.jpg");
  apptest::WindowFootprint footprint(xvfb_->display());
  ASSERT_TRUE(footprint.ok());
  // The first viewer starts the sharing: until the first capture the
  // picture is blank, which vncsnapshot waits past.
  ASSERT_EQ(testsupport::RunProgramWithin({"vncsnapshot", "-quiet", "-ignoreblank", "-encodings", "raw copyrect",
                                           "-quality", "100", Address(), jpeg},
                                          kHangLimit),
            0)
      << ClientLog();
  int width = 0, height = 0;
  const auto rgb = testsupport::ReadJpegFile(jpeg, &width, &height);
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  Screen screen;
  ASSERT_TRUE(GrabRoot(display_, screen));
  footprint.Mark(screen.covered, kWidth, kHeight);
  // JPEG at quality 100 keeps the mean difference per colour below 2.
  double total = 0;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
    if (screen.covered[i]) continue;
    ++compared;
    for (int c = 0; c < 3; ++c)
      total += std::abs(int(rgb[i * 3 + c]) - int((screen.pixels[i] >> (16 - 8 * c)) & 0xFF));
  }
  ASSERT_GT(compared, screen.pixels.size() / 2);
  EXPECT_LT(total / (compared * 3.0), 2.0);
}

TEST_F(LocalViewerEndToEnd, TigerVncViewerOnAnotherScreenShowsTheSamePixels) {
  testsupport::XvfbServer::Options options;
  options.width = kWidth;
  options.height = kHeight;
  options.windowManager = true;
  testsupport::XvfbServer second(options);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_NE(second.Start({"vncviewer", "-NoJPEG", "-FullScreen", "-PreferredEncoding", "raw", "-AutoSelect=0",
                          "-Shared", Address()}),
            0);
  Display* shown = XOpenDisplay(second.display().c_str());
  ASSERT_NE(shown, nullptr);
  Screen source, copy;
  std::size_t differing = 0;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(GrabRoot(display_, source));
    ASSERT_TRUE(GrabRoot(shown, copy));
    differing = 0;
    for (std::size_t i = 0; i < source.pixels.size(); ++i)
      differing += !source.covered[i] && source.pixels[i] != copy.pixels[i];
    if (differing == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the screen, not timing
  }
  XCloseDisplay(shown);
  EXPECT_EQ(differing, 0u);
}

}  // namespace
