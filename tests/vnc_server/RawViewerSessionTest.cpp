// A live session with its real capture on a private Xvfb and its real
// reflector, viewed through the hub connection by a viewer that decodes only
// Raw (and CopyRect) and never asks for the cursor pseudo-encodings.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CycleDoubles.h"
#include "SessionDoubles.h"
#include "app/HubParameters.h"
#include "app/VncServerSettings.h"
#include "net/IOThread.h"
#include "platform/Rect.h"
#include "platform/ScreenGrabber.h"
#include "reflector/IReflector.h"
#include "support/LogCapture.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/VNCServerImpl.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>

namespace {

using cycletest::MsTimers;
using cycletest::RecordingCapture;
using sessiontest::HubPeer;
using sessiontest::HubRequest;
using sessiontest::HubResponse;
using sessiontest::HubStandIn;
using sessiontest::Recorder;
using testsupport::XTestClient;
using testsupport::XvfbServer;

constexpr int kWidth = 240;
constexpr int kHeight = 160;
constexpr std::uint32_t kBackground = 0x123456;
constexpr std::uint32_t kRed = 0xaa0000;

unsigned Get16(const std::string& b, std::size_t at) {
  return unsigned(std::uint8_t(b[at])) << 8 | std::uint8_t(b[at + 1]);
}
std::uint32_t Get32(const std::string& b, std::size_t at) { return std::uint32_t(Get16(b, at)) << 16 | Get16(b, at + 2); }
std::string Be16(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }
std::string Be32(std::uint32_t v) { return Be16(v >> 16) + Be16(v & 0xffff); }

// An RFB 3.3 viewer of 32-bit little-endian pixels that keeps its picture.
class RawViewer {
 public:
  explicit RawViewer(HubPeer& peer) : peer_(peer) {}

  bool Handshake() {
    if (peer_.Read(12) != "RFB 003.003\n") return false;
    peer_.Write("RFB 003.003\n");
    if (peer_.Read(4) != std::string("\0\0\0\1", 4)) return false;
    peer_.Write(std::string(1, '\1'));
    const std::string init = peer_.Read(24);
    if (init.size() != 24 || std::uint8_t(init[4]) != 32 || init[6] != 0) return false;
    width_ = Get16(init, 0);
    height_ = Get16(init, 2);
    const std::uint32_t nameLength = Get32(init, 20);
    if (peer_.Read(nameLength).size() != nameLength) return false;
    pixels_.assign(std::size_t(width_) * height_, 0);
    // Raw and CopyRect only: no cursor, desktop-size or LastRect markers.
    peer_.Write(std::string{2, 0} + Be16(2) + Be32(0) + Be32(1));
    return true;
  }

  void Request(bool incremental) {
    peer_.Write(std::string{3, char(incremental ? 1 : 0)} + Be16(0) + Be16(0) + Be16(width_) + Be16(height_));
  }

  // One FramebufferUpdate into the picture; false on a short read or
  // anything this viewer cannot decode.
  bool ReadUpdate() {
    const std::string header = peer_.Read(4);
    if (header.size() != 4 || header[0] != 0) return false;
    const unsigned count = Get16(header, 2);
    for (unsigned i = 0; i < count; ++i) {
      const std::string r = peer_.Read(12);
      if (r.size() != 12) return false;
      const unsigned x = Get16(r, 0), y = Get16(r, 2), w = Get16(r, 4), h = Get16(r, 6);
      const std::int32_t encoding = std::int32_t(Get32(r, 8));
      if (x + w > width_ || y + h > height_) return false;
      if (encoding == 0) {
        const std::string bytes = peer_.Read(std::size_t(w) * h * 4);
        if (bytes.size() != std::size_t(w) * h * 4) return false;
        for (unsigned row = 0; row < h; ++row)
          for (unsigned col = 0; col < w; ++col) {
            const std::size_t at = (std::size_t(row) * w + col) * 4;
            pixels_[std::size_t(y + row) * width_ + x + col] = std::uint8_t(bytes[at]) |
                                                                 std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
                                                                 std::uint32_t(std::uint8_t(bytes[at + 2])) << 16;
          }
      } else if (encoding == 1) {
        const std::string source = peer_.Read(4);
        if (source.size() != 4) return false;
        const unsigned sx = Get16(source, 0), sy = Get16(source, 2);
        if (sx + w > width_ || sy + h > height_) return false;
        const std::vector<std::uint32_t> before = pixels_;
        for (unsigned row = 0; row < h; ++row)
          for (unsigned col = 0; col < w; ++col)
            pixels_[std::size_t(y + row) * width_ + x + col] = before[std::size_t(sy + row) * width_ + sx + col];
      } else {
        return false;
      }
    }
    ++updates_;
    return true;
  }

  // Reads updates, asking for the next after each, until the pixel holds
  // the colour; false when an update does not come.
  bool ReadUntil(unsigned x, unsigned y, std::uint32_t rgb) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ReadUpdate()) return false;
      if (Pixel(x, y) == rgb) return true;
      Request(true);
    }
    return false;
  }

  std::uint32_t Pixel(unsigned x, unsigned y) const { return pixels_[std::size_t(y) * width_ + x]; }
  int Updates() const { return updates_; }

 private:
  HubPeer& peer_;
  unsigned width_ = 0;
  unsigned height_ = 0;
  std::vector<std::uint32_t> pixels_;
  int updates_ = 0;
};

// The real grabber, with a step of the test's own right before the next
// grab of pixels: what happens on the screen between the capture's look at
// the windows and its grab.
class SteppedGrabber : public plat::IScreenGrabber {
 public:
  SteppedGrabber(std::unique_ptr<plat::IScreenGrabber> real, std::function<void()>& step)
      : real_(std::move(real)), step_(step) {}
  bool Prepare(int width, int height) override { return real_->Prepare(width, height); }
  bool Grab(const plat::Rect& r, std::uint8_t* frame, std::size_t stride) override {
    Step();
    return real_->Grab(r, frame, stride);
  }
  bool GrabRaw(const plat::Rect& r, std::uint8_t* frame, std::size_t stride, bool& clean) override {
    Step();
    return real_->GrabRaw(r, frame, stride, clean);
  }
  bool GrabRawInBands(const plat::Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                      const RowsReady& ready) override {
    Step();
    return real_->GrabRawInBands(r, frame, stride, bandRows, ready);
  }
  bool Alive() override { return real_->Alive(); }
  bool SharedMemory() const override { return real_->SharedMemory(); }
  bool TakeDamage(std::vector<plat::Rect>& out) override { return real_->TakeDamage(out); }
  bool TakeDamageAnticipating(std::vector<plat::Rect>& out, const plat::Rect& r, std::uint8_t* frame,
                              std::size_t stride, int bandRows, int rows, int& asked) override {
    return real_->TakeDamageAnticipating(out, r, frame, stride, bandRows, rows, asked);
  }

 private:
  // Once; on the capture's thread, which the test has parked meanwhile.
  void Step() {
    if (step_) std::exchange(step_, nullptr)();
  }
  std::unique_ptr<plat::IScreenGrabber> real_;
  std::function<void()>& step_;
};

class RawViewerSessionTest : public testing::Test {
 protected:
  RawViewerSessionTest() : RawViewerSessionTest(XvfbServer::Options{kWidth, kHeight, 24}) {}
  explicit RawViewerSessionTest(const XvfbServer::Options& screen) : server_(screen) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = std::make_unique<XTestClient>(server_.display());
    ASSERT_TRUE(client_->ok());
    XSetWindowBackground(client_->display(), DefaultRootWindow(client_->display()), kBackground);
    XClearWindow(client_->display(), DefaultRootWindow(client_->display()));
    client_->Sync();
    io_ = StartIOThread(IOThread::REACTOR);
    pool_.Start(7, 0, {});
    VNCServerOptions options;
    options.createCapture = [this] {
      auto env = DesktopCapture::Environment::ForDisplay(server_.display());
      // Every cursor read is past its throttle.
      env.tick = [this] { return tick_ += 1000; };
      env.openGrabber = [this, open = env.openGrabber]() -> std::unique_ptr<plat::IScreenGrabber> {
        std::unique_ptr<plat::IScreenGrabber> real = open();
        if (!real) return nullptr;
        return std::make_unique<SteppedGrabber>(std::move(real), beforeGrab_);
      };
      capture_ = std::make_shared<RecordingCapture>(std::make_shared<DesktopCapture>(std::move(env)), calls_);
      return capture_;
    };
    options.pool = &pool_;
    options.network.timers = [this] { return timers_.Factory(); };
    options.power = [] { return plat::PowerStatus{true, true}; };
    session_ = VNCServerImpl::Create(options);
    session_->SetEvents(events_);
    session_->Run();
  }

  void TearDown() override { EndSession(); }

  // Shuts the session down and lets it go, with every thread that could
  // still hold it stopped.
  void EndSession() {
    if (capture_) capture_->HoldWaits(false);
    if (session_) session_->Shutdown();
    session_.reset();
    pool_.Stop();
    if (io_) io_->Stop();
  }

  // START and the hub's acceptance: the RFB side then runs on the socket.
  std::unique_ptr<HubPeer> StartSharing() {
    HubParameters p;
    p.hubhost = "127.0.0.1";
    p.hubport = std::to_string(hub_.Port());
    p.appid = "APP";
    p.hostid = "HOST";
    session_->SetHubConnectionInfo(p);
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    if (!peer) return nullptr;
    EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
    peer->Write(HubResponse(200, "OK"));
    return peer;
  }

  // Sharing started: the viewer's handshake and its whole first picture.
  bool ViewWhole(RawViewer& viewer) {
    if (!events_->log.WaitFor("STARTED") || !viewer.Handshake()) return false;
    viewer.Request(false);
    return viewer.ReadUntil(5, 5, kBackground);
  }

  void Paint(const XTestClient::Box& box, unsigned long rgb) { ASSERT_NE(0u, client_->CreateFilled(box, rgb, true)); }

  void MovePointer(int x, int y) {
    XWarpPointer(client_->display(), 0L, DefaultRootWindow(client_->display()), 0, 0, 0, 0, x, y);
    client_->Sync();
  }

  void Drain() { ASSERT_TRUE(cycletest::DrainSession(*session_)); }

  // The cycle parked between grabs with the viewer's incremental request
  // waiting: what is drawn next goes out with the grab HoldWaits(false) lets
  // run.
  void ParkWithARequestWaiting(RawViewer& viewer) {
    capture_->HoldWaits(true);
    ASSERT_TRUE(capture_->WaitUntilParked());
    viewer.Request(true);
    Drain();
  }

  testsupport::LogCapture log_;
  XvfbServer server_;
  std::unique_ptr<XTestClient> client_;
  std::shared_ptr<IOThread> io_;
  ThreadPool pool_;
  HubStandIn hub_;
  MsTimers timers_;
  Recorder calls_;
  std::atomic<std::uint32_t> tick_{0};
  // Set only while the capture is parked between grabs.
  std::function<void()> beforeGrab_;
  std::shared_ptr<RecordingCapture> capture_;
  std::shared_ptr<cycletest::EventsWithGui> events_ = std::make_shared<cycletest::EventsWithGui>();
  std::shared_ptr<VNCServerImpl> session_;
};

class RawViewerWaitTest;

struct WaitRow {
  const char* name;
  // Brings the session to a state where the viewer's last request waits
  // while the next change is painted.
  std::function<void(RawViewerWaitTest&, RawViewer&)> before;
};
void PrintTo(const WaitRow& row, std::ostream* out) { *out << row.name; }

class RawViewerWaitTest : public RawViewerSessionTest, public testing::WithParamInterface<WaitRow> {
 public:
  using RawViewerSessionTest::Drain;
  using RawViewerSessionTest::MovePointer;
  testsupport::LogCapture& Log() { return log_; }
};

// Whatever came first, a change painted while the viewer waits reaches it.
TEST_P(RawViewerWaitTest, AChangeMadeWhileTheViewerWaitsReachesIt) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  RawViewer viewer(*peer);
  ASSERT_TRUE(viewer.Handshake());
  GetParam().before(*this, viewer);
  Paint({60, 40, 30, 20}, kRed);
  EXPECT_TRUE(viewer.ReadUntil(70, 50, kRed));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RawViewerWaitTest,
    testing::Values(
        // The pointer moves after the whole picture: the session has a
        // cursor-only change, which this viewer cannot be sent.
        WaitRow{"CursorMovedFirst",
                [](RawViewerWaitTest& t, RawViewer& viewer) {
                  viewer.Request(false);
                  ASSERT_TRUE(viewer.ReadUntil(5, 5, kBackground));
                  viewer.Request(true);
                  t.MovePointer(100, 100);
                  ASSERT_TRUE(t.Log().WaitFor("SetCursorPosition x (100), y (100)"));
                  t.Drain();
                }},
        // The whole first area was marked before the viewer was connected,
        // and it never asks for the whole picture.
        WaitRow{"OnlyIncrementalRequests",
                [](RawViewerWaitTest& t, RawViewer& viewer) {
                  viewer.Request(true);
                  t.Drain();
                }}),
    [](const testing::TestParamInfo<WaitRow>& info) { return std::string(info.param.name); });

// The hub's request, held for ten seconds without a change, is answered
// even though a cursor position means nothing to this viewer.
TEST_F(RawViewerSessionTest, TheKeepAliveAnswersAViewerWithoutCursorEncodings) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  RawViewer viewer(*peer);
  ASSERT_TRUE(ViewWhole(viewer));
  const int updates = viewer.Updates();
  // The cycle parks between grabs; the request then waits for a change.
  capture_->HoldWaits(true);
  ASSERT_TRUE(capture_->WaitUntilParked());
  const std::string keepAlive = "start Keep Alive Timer";
  const int armed = log_.Count(keepAlive);
  viewer.Request(true);
  ASSERT_TRUE(log_.WaitFor(keepAlive, armed + 1));
  Drain();
  ASSERT_TRUE(timers_.Fire(10000));
  ASSERT_TRUE(log_.WaitFor("SendKeepAlive. No new updates for 10 sec. Force update."));
  ASSERT_TRUE(viewer.ReadUpdate());
  EXPECT_EQ(viewer.Updates(), updates + 1);
  EXPECT_EQ(viewer.Pixel(0, 0), kBackground);
}

// A message type the viewer protocol does not know ends the hub's RFB
// stream: the hub connection goes with it and is made again.
TEST_F(RawViewerSessionTest, AHubSendingAnUnknownMessageIsClosedAndReconnected) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  RawViewer viewer(*peer);
  ASSERT_TRUE(ViewWhole(viewer));
  peer->Write(std::string(1, '\xfe'));
  ASSERT_TRUE(log_.WaitFor("Unknown client message type 254"));
  EXPECT_TRUE(peer->WaitForClose());
  ASSERT_TRUE(timers_.WaitFor(0));
  ASSERT_TRUE(timers_.Fire(0));
  std::unique_ptr<HubPeer> again = hub_.Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  again->Write(HubResponse(200, "OK"));
  RawViewer second(*again);
  EXPECT_TRUE(ViewWhole(second));
  EXPECT_EQ(events_->log.Names(), std::vector<std::string>{"STARTED"});
  EXPECT_EQ(session_->GetShareId(), "APP");
}

// Where the hub falls silent after accepting the share.
struct SilentHubRow {
  const char* name;
  // What the hub still says before it says nothing more; false when that
  // went wrong.
  std::function<bool(HubPeer&)> lastWords;
};
void PrintTo(const SilentHubRow& row, std::ostream* out) { *out << row.name; }

class SilentHubTest : public RawViewerSessionTest, public testing::WithParamInterface<SilentHubRow> {};

// A hub that accepted the share and then says nothing more, at any step of
// its RFB start, leaves the share live for nobody: once it has had as long
// as it gets to ask again after an update, its connection is made again,
// and a hub that answers there sees the picture.
TEST_P(SilentHubTest, IsReconnectedAndTheNextHubSeesThePicture) {
  std::unique_ptr<HubPeer> silent = StartSharing();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  ASSERT_TRUE(GetParam().lastWords(*silent));
  Drain();
  ASSERT_TRUE(timers_.WaitFor(35000));
  EXPECT_FALSE(log_.Contains("Reconnect"));
  ASSERT_TRUE(timers_.Fire(35000));
  ASSERT_TRUE(log_.WaitFor("The hub asked for no picture within 35 seconds of the share's start. Reconnect"));
  EXPECT_TRUE(silent->WaitForClose());
  std::unique_ptr<HubPeer> again = hub_.Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  again->Write(HubResponse(200, "OK"));
  RawViewer viewer(*again);
  EXPECT_TRUE(ViewWhole(viewer));
  EXPECT_EQ(events_->log.Names(), std::vector<std::string>{"STARTED"});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilentHubTest,
    testing::Values(SilentHubRow{"NeverAnswersTheVersion",
                                 [](HubPeer& hub) { return hub.Read(12) == "RFB 003.003\n"; }},
                    SilentHubRow{"NeverSendsItsInit",
                                 [](HubPeer& hub) {
                                   if (hub.Read(12) != "RFB 003.003\n") return false;
                                   hub.Write("RFB 003.003\n");
                                   return hub.Read(4) == std::string("\0\0\0\1", 4);
                                 }},
                    SilentHubRow{"NeverAsksForAPicture",
                                 [](HubPeer& hub) {
                                   RawViewer viewer(hub);
                                   return viewer.Handshake();
                                 }}),
    [](const testing::TestParamInfo<SilentHubRow>& info) { return std::string(info.param.name); });

// The hub's slot names its reflector in the end-of-session lines.
TEST_F(RawViewerSessionTest, TheEndOfSessionLinesNameTheReflector) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  RawViewer viewer(*peer);
  ASSERT_TRUE(ViewWhole(viewer));
  session_->Stop();
  ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
  for (const std::string& line : log_.Texts()) {
    if (line.rfind("End of Session ", 0) != 0) continue;
    EXPECT_EQ(line.find("for -1"), std::string::npos) << line;
    EXPECT_EQ(line.find("throughput: -"), std::string::npos) << line;
  }
  EXPECT_EQ(log_.Count("End of Session "), 2);
}

// Viewers that speak at once, before the server's greeting: none of their
// bytes is lost.
TEST_F(RawViewerSessionTest, LocalViewersThatSpeakFirstAreServed) {
  session_->SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
  const unsigned short port = session_->GetLocalListenerPort();
  ASSERT_NE(port, 0);
  for (int viewer = 0; viewer < 5; ++viewer) {
    const int fd = sessiontest::ConnectToLoopback(port);
    ASSERT_GE(fd, 0);
    HubPeer peer(fd);
    peer.Write("RFB 003.003\n\x01");
    EXPECT_EQ(peer.Read(12), "RFB 003.003\n") << viewer;
    EXPECT_EQ(peer.Read(4), std::string("\0\0\0\1", 4)) << viewer;
    const std::string init = peer.Read(24);
    ASSERT_EQ(init.size(), 24u) << viewer;
    EXPECT_EQ(Get16(init, 0), unsigned(kWidth));
    EXPECT_EQ(Get16(init, 2), unsigned(kHeight));
  }
}

TEST_F(RawViewerSessionTest, ALocalViewerSendingAnUnknownMessageIsClosed) {
  const int fd = cycletest::ConnectLocalViewer(*session_);
  ASSERT_GE(fd, 0);
  HubPeer peer(fd);
  RawViewer viewer(peer);
  ASSERT_TRUE(viewer.Handshake());
  viewer.Request(false);
  ASSERT_TRUE(viewer.ReadUntil(5, 5, kBackground));
  peer.Write(std::string(1, '\xfe'));
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_TRUE(log_.WaitFor("Client connection id = 0: its RFB stream was refused; closing it"));
}

class SessionEndTest;

struct EndRow {
  const char* name;
  // A viewer that has its whole first picture; the returned peer stays
  // connected until the session is gone.
  std::function<std::unique_ptr<HubPeer>(SessionEndTest&)> view;
};
void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

class SessionEndTest : public RawViewerSessionTest, public testing::WithParamInterface<EndRow> {
 public:
  std::unique_ptr<HubPeer> LocalViewer() {
    const int fd = cycletest::ConnectLocalViewer(*session_);
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<HubPeer>(fd);
    RawViewer viewer(*peer);
    if (!ViewWhole(viewer)) return nullptr;
    return peer;
  }
  std::unique_ptr<HubPeer> HubViewer() {
    std::unique_ptr<HubPeer> peer = StartSharing();
    if (!peer) return nullptr;
    RawViewer viewer(*peer);
    if (!ViewWhole(viewer)) return nullptr;
    return peer;
  }
};

// The reflector and a viewer's slot hold each other until the slot is
// closed: however the session ends, with a viewer still there or just
// going, nothing of it may stay behind.
TEST_P(SessionEndTest, TheReflectorGoesWithTheSession) {
  const std::weak_ptr<IReflector> reflector = session_->GetReflector();
  ASSERT_FALSE(reflector.expired());
  const std::unique_ptr<HubPeer> peer = GetParam().view(*this);
  EndSession();
  EXPECT_TRUE(reflector.expired());
}

INSTANTIATE_TEST_SUITE_P(
    Viewers, SessionEndTest,
    testing::Values(EndRow{"LocalViewerStillConnected",
                           [](SessionEndTest& t) {
                             std::unique_ptr<HubPeer> peer = t.LocalViewer();
                             EXPECT_TRUE(peer);
                             return peer;
                           }},
                    // Its close reaches the session as it ends, or not at all.
                    EndRow{"LocalViewerClosingAsTheSessionEnds",
                           [](SessionEndTest& t) {
                             EXPECT_TRUE(t.LocalViewer());
                             return std::unique_ptr<HubPeer>();
                           }},
                    EndRow{"HubStillConnected",
                           [](SessionEndTest& t) {
                             std::unique_ptr<HubPeer> peer = t.HubViewer();
                             EXPECT_TRUE(peer);
                             return peer;
                           }}),
    [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// Creates the next window of this connection under the given id, as a client
// may when it has destroyed the window that had it.
XTestClient::Window CreateUnderId(XTestClient& client, XTestClient::Window id, const XTestClient::Box& box) {
  static XID wanted;
  wanted = static_cast<XID>(id);
  auto* display = reinterpret_cast<_XPrivDisplay>(client.display());
  XID (*const allocate)(_XDisplay*) = display->resource_alloc;
  display->resource_alloc = [](_XDisplay*) { return wanted; };
  const XTestClient::Window window = client.Create(box, true);
  display->resource_alloc = allocate;
  return window;
}

// The whole desktop of two monitors of unequal heights: the corner beside
// the shorter one is on no monitor, yet the screen keeps pixels there. A
// window in it is seen by nobody at the sharer's desk, and no viewer may see
// it either; what the monitors show still comes through.
TEST_F(RawViewerSessionTest, WhatLiesOnNoSharedMonitorReachesNoViewer) {
  ASSERT_TRUE(server_.SetMonitors({{"M0", 0, 0, 120, 160, true}, {"M1", 120, 0, 120, 80}}));
  constexpr std::uint32_t kGreen = 0x00aa00;
  Paint({150, 30, 40, 20}, kGreen);
  Paint({170, 110, 50, 30}, kRed);
  session_->SetSharedArea(IGUI::ALL_MONITORS, 0);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  RawViewer viewer(*peer);
  ASSERT_TRUE(viewer.Handshake());
  viewer.Request(false);
  ASSERT_TRUE(viewer.ReadUntil(160, 40, kGreen));
  EXPECT_EQ(viewer.Pixel(5, 5), kBackground);
  EXPECT_EQ(viewer.Pixel(130, 70), kBackground);
  const std::pair<unsigned, unsigned> corner[] = {{170, 110}, {190, 125}, {219, 139}, {125, 85}};
  for (const auto& at : corner) {
    EXPECT_EQ(viewer.Pixel(at.first, at.second), 0u) << at.first << "," << at.second;
  }
  // A change in the corner later on is not sent either.
  ASSERT_NO_FATAL_FAILURE(ParkWithARequestWaiting(viewer));
  Paint({200, 90, 30, 30}, kRed);
  Paint({130, 10, 20, 10}, kRed);
  capture_->HoldWaits(false);
  ASSERT_TRUE(viewer.ReadUntil(135, 15, kRed));
  EXPECT_EQ(viewer.Pixel(210, 100), 0u);
}

// Another program's window that opens over the shared application while a
// grab is under way (a notification) is painted over in that very grab: no
// viewer gets its pixels even once.
TEST_F(RawViewerSessionTest, AWindowOpeningOverTheSharedApplicationDuringAGrabIsPaintedOver) {
  constexpr std::uint32_t kGreen = 0x00aa00;
  constexpr std::uint32_t kBlue = 0x0000aa;
  const XTestClient::Box box{30, 20, 100, 80};
  const XTestClient::Window window = client_->CreateFilled(box, kRed, true);
  ASSERT_NE(window, 0u);
  XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const XTestClient::Window notification = other.Create({60, 40, 40, 30}, true);
  XSetWindowBackground(other.display(), notification, kBlue);
  other.Sync();
  session_->SetSharedArea(IGUI::APPLICATION, window);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  RawViewer viewer(*peer);
  ASSERT_TRUE(viewer.Handshake());
  viewer.Request(false);
  ASSERT_TRUE(viewer.ReadUntil(45, 30, kRed));
  ASSERT_NO_FATAL_FAILURE(ParkWithARequestWaiting(viewer));
  // The application draws where the notification will open; the next grab
  // fetches that place.
  Paint({70, 45, 20, 10}, kGreen);
  beforeGrab_ = [&] {
    // On top of everything, as a notification opens.
    XRaiseWindow(other.display(), notification);
    ASSERT_TRUE(other.Map(notification));
    XClearWindow(other.display(), notification);
    other.Sync();
  };
  capture_->HoldWaits(false);
  // Area pixel (45, 30) is screen (75, 50): under the notification, over the
  // application's drawing.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (viewer.Pixel(45, 30) == kRed && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(viewer.ReadUpdate());
    EXPECT_NE(viewer.Pixel(45, 30), kBlue);
    EXPECT_NE(viewer.Pixel(45, 30), kGreen);
    viewer.Request(true);
  }
  EXPECT_EQ(viewer.Pixel(45, 30), 0x222222u);
  EXPECT_EQ(viewer.Pixel(5, 5), kRed);
}

// A screen the size of the paused picture: pausing leaves the shared area's
// size as it is, and the cycle goes on without setting the capture up anew.
class PausedPictureSizeTest : public RawViewerSessionTest {
 protected:
  PausedPictureSizeTest() : RawViewerSessionTest(XvfbServer::Options{800, 500, 24}) {}
};

// What appears on the screen once the share is paused reaches no viewer,
// not even from the grab that was waiting when the pause came: the viewer's
// picture goes from the shared screen straight to the paused picture.
TEST_F(PausedPictureSizeTest, NothingGrabbedAfterThePauseReachesTheViewer) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  RawViewer viewer(*peer);
  ASSERT_TRUE(ViewWhole(viewer));
  ASSERT_NO_FATAL_FAILURE(ParkWithARequestWaiting(viewer));
  session_->Pause(true);
  ASSERT_TRUE(events_->log.WaitFor("SS_PAUSED"));
  // Opened by the sharer right after pausing.
  Paint({0, 0, 800, 500}, kRed);
  capture_->HoldWaits(false);
  // The paused picture is black at its corner.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (viewer.Pixel(5, 5) == kBackground && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(viewer.ReadUpdate());
    ASSERT_NE(viewer.Pixel(400, 250), kRed);
    ASSERT_NE(viewer.Pixel(5, 5), kRed);
    viewer.Request(true);
  }
  EXPECT_EQ(viewer.Pixel(5, 5), 0u);
  EXPECT_NE(viewer.Pixel(400, 250), kBackground);
}

class SharedWindowTest;

struct ClosedWindowRow {
  const char* name;
  // Done to the shared window while the cycle is parked between grabs.
  std::function<void(SharedWindowTest&, XTestClient::Window)> close;
};
void PrintTo(const ClosedWindowRow& row, std::ostream* out) { *out << row.name; }

class SharedWindowTest : public RawViewerSessionTest, public testing::WithParamInterface<ClosedWindowRow> {
 public:
  XTestClient& Client() { return *client_; }

 protected:
  // Outlives the session, whose worker may still be reporting to it when the
  // test body ends; TearDown stops the session first.
  Recorder gui_;
};

// A shared application window that goes away pauses the share and has the
// GUI fall back to the primary monitor, also when another window has taken
// its id by the time the cycle looks again.
TEST_P(SharedWindowTest, AClosedSharedWindowIsReported) {
  events_->gui = std::make_shared<cycletest::RecordingGui>(gui_);
  const XTestClient::Box box{30, 20, 100, 80};
  const XTestClient::Window window = client_->CreateFilled(box, kRed, true);
  ASSERT_NE(window, 0u);
  session_->SetSharedArea(IGUI::APPLICATION, window);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  RawViewer viewer(*peer);
  ASSERT_TRUE(viewer.Handshake());
  viewer.Request(false);
  ASSERT_TRUE(viewer.ReadUntil(5, 5, kRed));
  ASSERT_NO_FATAL_FAILURE(ParkWithARequestWaiting(viewer));
  GetParam().close(*this, window);
  capture_->HoldWaits(false);
  ASSERT_TRUE(gui_.WaitFor("gui.OnSharedWindowClosed"));
  EXPECT_EQ(gui_.Names(), std::vector<std::string>{"gui.OnSharedWindowClosed"});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SharedWindowTest,
    testing::Values(ClosedWindowRow{"Destroyed",
                                    [](SharedWindowTest& t, XTestClient::Window window) {
                                      ASSERT_TRUE(t.Client().Destroy(window));
                                    }},
                    ClosedWindowRow{"IdTakenByANewWindow",
                                    [](SharedWindowTest& t, XTestClient::Window window) {
                                      ASSERT_TRUE(t.Client().Destroy(window));
                                      const XTestClient::Window again =
                                          CreateUnderId(t.Client(), window, {30, 20, 100, 80});
                                      ASSERT_EQ(again, window);
                                      ASSERT_TRUE(t.Client().Map(again));
                                    }}),
    [](const testing::TestParamInfo<ClosedWindowRow>& info) { return std::string(info.param.name); });

}  // namespace
