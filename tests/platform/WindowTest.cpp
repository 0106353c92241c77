#include "platform/Window.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/XConnection.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

#include "platform/XGui.h"

namespace {

using namespace plat::ui;
using namespace std::chrono_literals;
using xtest::Hex;
using xtest::RunUntil;

// Records what reaches the window; answers id + 1.
class Recorder : public WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    messages.push_back(m.id);
    params.push_back(m.wparam);
    threads.push_back(std::this_thread::get_id());
    if (onMessage) onMessage(m);
    return static_cast<std::intptr_t>(m.id) + 1;
  }
  bool Got(std::uint32_t id) const { return std::find(messages.begin(), messages.end(), id) != messages.end(); }
  std::vector<std::uint32_t> messages;
  std::vector<std::uintptr_t> params;
  std::vector<std::thread::id> threads;
  std::function<void(Message&)> onMessage;
};

WindowSpec MeetingSpec() {
  WindowSpec spec;
  spec.className = "Zederid window";
  spec.title = "Norv Zederid – meeting";
  spec.rect = Rect{100, 80, 1148, 632};
  spec.style = kStyleCaption | kStyleThickFrame | kStyleVisible;
  spec.minTrack = Size{1048, 552};
  return spec;
}

class WindowTest : public xtest::XServerTest {};

TEST_F(WindowTest, ClassTitleAndMinimumSizeAreWhatXpropShows) {
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(RunUntil([&] { return IsVisible(w); }));
  EXPECT_NE(Prop(w, "WM_CLASS").find("\"Zederid window\", \"Zederid window\""), std::string::npos)
      << Prop(w, "WM_CLASS");
  EXPECT_NE(Prop(w, "_NET_WM_NAME").find("\"Norv Zederid – meeting\""), std::string::npos) << Prop(w, "_NET_WM_NAME");
  // Also for programs that read only the old name, whatever the locale.
  EXPECT_NE(Prop(w, "WM_NAME").find("\"Norv Zederid – meeting\""), std::string::npos) << Prop(w, "WM_NAME");
  EXPECT_NE(Prop(w, "WM_ICON_NAME").find("\"Norv Zederid – meeting\""), std::string::npos) << Prop(w, "WM_ICON_NAME");
  EXPECT_NE(Prop(w, "WM_NORMAL_HINTS").find("program specified minimum size: 1048 by 552"), std::string::npos)
      << Prop(w, "WM_NORMAL_HINTS");
  EXPECT_EQ(Title(w), "Norv Zederid – meeting");
  SetTitle(w, "Zweiter Titel ✓");
  EXPECT_NE(Prop(w, "_NET_WM_NAME").find("Zweiter Titel ✓"), std::string::npos);
  EXPECT_EQ(ClientRect(w), (Rect{0, 0, 1048, 552}));
  Destroy(w);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(Tool({"xwininfo", "-id", Hex(w)}), "");  // gone from the server too
}

TEST_F(WindowTest, PostsAndSendsFromAnotherThreadRunOnTheWindowsThread) {
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  ASSERT_NE(w, 0u);
  std::promise<std::optional<std::intptr_t>> sent;
  std::thread other([&] {
    Message posted;
    posted.id = kMsgUser + 1;
    EXPECT_TRUE(Post(w, std::move(posted)));
    Message m;
    m.id = kMsgUser + 2;
    sent.set_value(Send(w, std::move(m)));
    PostQuitTo(w, 5);
  });
  EXPECT_EQ(RunLoop(), 5);
  other.join();
  EXPECT_EQ(sent.get_future().get(), std::optional<std::intptr_t>(kMsgUser + 3));
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    if (r.messages[i] >= kMsgUser) {
      EXPECT_EQ(r.threads[i], std::this_thread::get_id());
    }
  }
  EXPECT_TRUE(r.Got(kMsgUser + 1));
  Destroy(w);
}

TEST_F(WindowTest, TimersFireOnTheWindowUntilKilled) {
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  int fired = 0;
  r.onMessage = [&](Message& m) {
    if (m.id == kMsgTimer && m.wparam == 7 && ++fired == 3) {
      KillTimer(w, 7);
      PostQuit(1);
    }
  };
  SetTimer(w, 7, 10ms);
  EXPECT_EQ(RunLoop(), 1);
  // Nothing more once killed: a later timer of another id comes alone.
  SetTimer(w, 8, 10ms);
  r.onMessage = [&](Message& m) {
    if (m.id == kMsgTimer && m.wparam == 8) PostQuit(2);
  };
  EXPECT_EQ(RunLoop(), 2);
  EXPECT_EQ(fired, 3);
  Destroy(w);
}

// An X event whose handling brings the next (here a peer answers each close
// request with another, which the handler's own round trip reads in) keeps
// input always waiting on the X connection: watched descriptors and posted
// messages still get their turn. The verdict counts events, never time.
TEST_F(WindowTest, XEventsThatKeepComingLeaveDescriptorsAndMessagesServed) {
  constexpr int kGiveUpAfter = 2000;
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  testsupport::XTestClient peer(server_.display());
  ASSERT_TRUE(peer.ok());
  Display* other = peer.display();
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = static_cast<::Window>(w);
  request.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
  request.xclient.format = 32;
  request.xclient.data.l[0] = static_cast<long>(XInternAtom(other, "WM_DELETE_WINDOW", False));
  const auto sendClose = [&] {
    XSendEvent(other, static_cast<::Window>(w), False, NoEventMask, &request);
    XSync(other, False);
  };
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  int closes = 0;
  int closesWhenRead = -1;
  int closesWhenPosted = -1;
  WatchFd(fd, [&] {
    std::uint64_t v;
    EXPECT_EQ(read(fd, &v, sizeof v), 8);
    if (closesWhenRead < 0) closesWhenRead = closes;
  });
  r.onMessage = [&](Message& m) {
    if (m.id == kMsgUser && closesWhenPosted < 0) closesWhenPosted = closes;
    if (m.id != kMsgClose) return;
    if (++closes == 1) {
      // Both wait behind this event only.
      const std::uint64_t one = 1;
      EXPECT_EQ(write(fd, &one, sizeof one), 8);
      Post(w, Message{kMsgUser, 0, 0, nullptr});
    }
    if ((closesWhenRead >= 0 && closesWhenPosted >= 0) || closes >= kGiveUpAfter) {
      PostQuit(0);
      return;
    }
    sendClose();
    XSync(ThreadDisplay(), False);  // the next one is read in now
  };
  sendClose();
  RunLoop();
  UnwatchFd(fd);
  close(fd);
  EXPECT_GE(closesWhenRead, 0) << "the descriptor was never read";
  EXPECT_LE(closesWhenRead, 128);
  EXPECT_GE(closesWhenPosted, 0) << "the posted message never came";
  EXPECT_LE(closesWhenPosted, 128);
  EXPECT_LT(closes, kGiveUpAfter);
  Destroy(w);
}

TEST_F(WindowTest, AModalDialogDisablesItsOwnerUntilEscapeEndsIt) {
  Recorder owner;
  const WindowId o = Create(MeetingSpec(), &owner);
  Recorder dialogHandler;
  WindowSpec spec;
  spec.className = "Norv dialog";
  spec.title = "Question";
  spec.owner = o;
  spec.rect = Rect{300, 300, 500, 400};
  spec.style = kStylePopup | kStyleCaption;
  const WindowId d = Create(spec, &dialogHandler);
  bool ownerDisabledMeanwhile = false;
  bool pressed = false;
  std::thread presser;  // joined: it uses the fixture's X server
  dialogHandler.onMessage = [&](Message& m) {
    if (m.id == kMsgPaint || m.id == kMsgSize) {
      // Shown: press Esc on it as a person would.
      if (!pressed && IsVisible(d)) {
        pressed = true;
        ownerDisabledMeanwhile = !IsWindowEnabled(o);
        presser = std::thread([this, d] { Tool({"xdotool", "key", "--window", Hex(d), "Escape"}); });
      }
    }
    if (m.id == kMsgKeyDown && m.wparam == kKeyEscape) EndModal(d, 2);
  };
  EXPECT_EQ(RunModal(d, o), 2);
  if (presser.joinable()) presser.join();
  EXPECT_TRUE(ownerDisabledMeanwhile);
  EXPECT_TRUE(IsWindowEnabled(o));
  EXPECT_NE(Prop(d, "WM_TRANSIENT_FOR").find(Hex(o)), std::string::npos);
  Destroy(d);
  Destroy(o);
}

// A disabled window hears no clicks; enabled again it does.
TEST_F(WindowTest, ClicksReachOnlyEnabledWindows) {
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(w); }));
  EnableWindow(w, false);
  Tool({"xdotool", "mousemove", "--window", Hex(w), "20", "20", "click", "1"});
  // A round trip brings the click's events in; one turn of the loop
  // handles them while the window is still disabled.
  Title(w);
  RunUntil([] { return true; });
  EnableWindow(w, true);
  Tool({"xdotool", "mousemove", "--window", Hex(w), "30", "30", "click", "3"});
  ASSERT_TRUE(RunUntil([&] { return r.Got(kMsgRButtonUp); }));
  EXPECT_FALSE(r.Got(kMsgLButtonDown));
  Destroy(w);
}

// Captured, the window hears the pointer outside it too, in its own
// coordinates; released, no longer.
TEST_F(WindowTest, ACapturedWindowHearsThePointerOutsideIt) {
  Recorder r;
  std::vector<Point> moves;
  r.onMessage = [&](Message& m) {
    if (m.id == kMsgMouseMove) moves.push_back(UnpackPoint(m.lparam));
  };
  const WindowId w = Create(MeetingSpec(), &r);  // at 100,80
  ASSERT_TRUE(RunUntil([&] { return IsVisible(w); }));
  const auto movedTo = [&](Point p) {
    return std::find_if(moves.begin(), moves.end(), [&](const Point& m) { return m.x == p.x && m.y == p.y; }) !=
           moves.end();
  };
  ASSERT_TRUE(CaptureMouse(w));
  Tool({"xdotool", "mousemove", "1500", "900"});
  ASSERT_TRUE(RunUntil([&] { return movedTo(Point{1400, 820}); }));
  ReleaseMouse();
  Tool({"xdotool", "mousemove", "1600", "1000"});
  Tool({"xdotool", "mousemove", "110", "90"});
  ASSERT_TRUE(RunUntil([&] { return movedTo(Point{10, 10}); }));
  EXPECT_FALSE(movedTo(Point{1500, 920}));
  Destroy(w);
}

struct StateCase {
  const char* name;
  bool windowManager;
};

// Case names, not bytes, in test output.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class WindowStateTest : public xtest::XServerTest, public testing::WithParamInterface<StateCase> {
 protected:
  WindowStateTest() : XServerTest(Options()) {}
  static testsupport::XvfbServer::Options Options() {
    testsupport::XvfbServer::Options options;
    options.windowManager = GetParam().windowManager;
    return options;
  }
};

// Maximise, minimise, restore and topmost, seen by xprop, with and without a
// window manager.
TEST_P(WindowStateTest, MaximiseMinimiseRestoreAndTopmost) {
  Recorder r;
  WindowSpec spec = MeetingSpec();
  spec.minTrack = Size{};
  spec.rect = Rect{50, 60, 450, 360};
  const WindowId w = Create(spec, &r);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(w); }));

  Show(w, ShowCmd::Maximize);
  ASSERT_TRUE(RunUntil([&] { return IsMaximized(w) && WindowRect(w).Width() > 1000; })) << Prop(w, "_NET_WM_STATE");
  EXPECT_NE(Prop(w, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos);

  Show(w, ShowCmd::Restore);
  ASSERT_TRUE(RunUntil([&] { return !IsMaximized(w) && WindowRect(w).Width() == 400; }));

  Show(w, ShowCmd::Minimize);
  ASSERT_TRUE(RunUntil([&] { return IsMinimized(w) && !IsVisible(w); }));
  EXPECT_NE(Prop(w, "WM_STATE").find("Iconic"), std::string::npos) << Prop(w, "WM_STATE");

  Show(w, ShowCmd::Restore);
  ASSERT_TRUE(RunUntil([&] { return !IsMinimized(w) && IsVisible(w); }));

  Place(w, std::nullopt, ZOrder::Topmost);
  ASSERT_TRUE(RunUntil([&] { return IsTopmost(w); }));
  EXPECT_NE(Prop(w, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  Place(w, std::nullopt, ZOrder::NoTopmost);
  ASSERT_TRUE(RunUntil([&] { return !IsTopmost(w); }));
  Destroy(w);
}

INSTANTIATE_TEST_SUITE_P(Desktop, WindowStateTest,
                         testing::Values(StateCase{"NoWindowManager", false}, StateCase{"Openbox", true}),
                         [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, RequestsAboutAWindowThatWentAreIgnored) {
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(w); }));
  // Destroyed by another client: the layer hears of it and forgets it.
  {
    auto other = plat::XConnection::Open(server_.display());
    ASSERT_TRUE(other);
    XDestroyWindow(other->display(), static_cast<Window>(w));
    XSync(other->display(), False);
  }
  ASSERT_TRUE(RunUntil([&] { return !IsWindow(w); }));
  EXPECT_TRUE(r.Got(kMsgDestroy));
  // Every request about the dead id fails quietly; the loop goes on.
  Show(w, ShowCmd::Maximize);
  Place(w, Rect{0, 0, 10, 10}, ZOrder::Topmost, kPlaceShowWindow);
  SetTitle(w, "gone");
  SetShape(w, {Rect{0, 0, 5, 5}});
  EXPECT_EQ(Title(w), "");
  EXPECT_TRUE(WindowRect(w).Empty());
  EXPECT_FALSE(Activate(w));
  Recorder other;
  const WindowId alive = Create(MeetingSpec(), &other);
  EXPECT_NE(alive, 0u);
  EXPECT_TRUE(RunUntil([&] { return IsVisible(alive); }));
  Destroy(alive);
}

TEST_F(WindowTest, LosingTheServerEndsTheLoopAndTellsTheHandler) {
  Recorder r;
  const WindowId w = Create(MeetingSpec(), &r);
  ASSERT_NE(w, 0u);
  std::string lostDisplay;
  SetDisplayLostHandler([&](const std::string& display) { lostDisplay = display; });
  server_.KillServer();
  EXPECT_EQ(RunLoop(), kExitDisplayLost);
  EXPECT_EQ(lostDisplay, server_.display());
  SetDisplayLostHandler(nullptr);
  Destroy(w);
  // A new connection can't be made now; Create says so.
  CloseThreadDisplay();
  Recorder later;
  EXPECT_EQ(Create(MeetingSpec(), &later), 0u);
}

// The server hands a closed connection's ids to the next one. A window its
// owner left when the connection closed is told it is gone and gives its id
// up: the next connection's window with that id is a window of its own.
TEST_F(WindowTest, AClosedConnectionsWindowsGiveTheirIdsToTheNextConnection) {
  Recorder left;
  const WindowId old = Create(MeetingSpec(), &left);
  ASSERT_NE(old, 0u);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(old); }));
  CloseThreadDisplay();
  EXPECT_TRUE(left.Got(kMsgDestroy));
  EXPECT_FALSE(IsWindow(old));

  // Connections until the server has freed the old one's ids (each tool the
  // fixture runs, and the close itself, takes a turn).
  Recorder fresh;
  WindowId reused = 0;
  for (int attempt = 0; attempt < 50 && reused != old; ++attempt) {
    if (reused) Destroy(reused);
    CloseThreadDisplay();
    reused = Create(MeetingSpec(), &fresh);
    ASSERT_NE(reused, 0u) << "attempt " << attempt;
  }
  ASSERT_EQ(reused, old);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(reused); }));
  const std::size_t before = left.messages.size();
  fresh.messages.clear();
  EXPECT_TRUE(Post(reused, Message{kMsgUser + 7, 0, 0, nullptr}));
  EXPECT_TRUE(RunUntil([&] { return fresh.Got(kMsgUser + 7); }));
  EXPECT_EQ(left.messages.size(), before);
  Destroy(reused);
}

TEST_F(WindowTest, ScreenSizeAndDpiOfTheServer) {
  EXPECT_EQ(Dpi(), 96);
  const Size size = ScreenSize();
  EXPECT_GT(size.w, 0);
  EXPECT_GT(size.h, 0);
}

// The desktop's Xft.dpi as xrdb sets it before the client connects; without
// a usable one, the screen's own size in millimetres (Xvfb: 96 dpi).
struct DpiCase {
  const char* name;
  const char* resources;  // nullptr: xrdb is not run
  int dpi;
};
void PrintTo(const DpiCase& c, std::ostream* os) { *os << c.name; }

class DpiTest : public xtest::XServerTest, public testing::WithParamInterface<DpiCase> {};

TEST_P(DpiTest, ComesFromTheDesktopsResourceElseFromTheScreen) {
  if (GetParam().resources) {
    testsupport::TempDir dir;
    ASSERT_EQ(server_.Run({"xrdb", "-nocpp", "-merge", dir.Write("resources", GetParam().resources)}), 0);
  }
  EXPECT_EQ(Dpi(), GetParam().dpi);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, DpiTest,
    testing::Values(DpiCase{"NoResources", nullptr, 96}, DpiCase{"Laptop144", "Xft.dpi: 144\n", 144},
                    DpiCase{"Monitor192", "Xft.antialias: 1\nXft.dpi: 192\nXft.hinting: 1\n", 192},
                    DpiCase{"Fractional", "Xft.dpi: 143.6\n", 144}, DpiCase{"Zero", "Xft.dpi: 0\n", 96},
                    DpiCase{"NotANumber", "Xft.dpi: large\n", 96},
                    DpiCase{"OtherResourcesOnly", "Xft.rgba: rgb\n", 96}),
    [](const auto& info) { return std::string(info.param.name); });

// The windows of the root from bottom to top, as another client sees them.
std::vector<Window> Stacking(Display* display) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return out;
  out.assign(children, children + count);
  if (children) XFree(children);
  return out;
}

// The child of the root that holds window (a window manager's frame).
Window OnRoot(Display* display, Window window) {
  for (;;) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root || parent == None) return window;
    window = parent;
  }
}

bool StackedAbove(const std::vector<Window>& stack, Window upper, Window lower) {
  const auto u = std::find(stack.begin(), stack.end(), upper);
  const auto l = std::find(stack.begin(), stack.end(), lower);
  return u != stack.end() && l != stack.end() && u > l;
}

struct KeepOnTopCase {
  const char* name;
  bool compositor;
  bool openbox;
};
void PrintTo(const KeepOnTopCase& c, std::ostream* out) { *out << c.name; }

class KeepOnTopTest : public xtest::XServerTest, public testing::WithParamInterface<KeepOnTopCase> {
 protected:
  KeepOnTopTest() : XServerTest(Options()) {}
  static testsupport::XvfbServer::Options Options() {
    testsupport::XvfbServer::Options options;
    options.compositor = GetParam().compositor;
    options.windowManager = GetParam().openbox;
    return options;
  }
};

// With or without a window manager a see-through topmost window (the bar) stays
// above a window that another program maps and raises over it, on the
// screen as well as in the stacking order.
TEST_P(KeepOnTopTest, ATopmostArgbWindowComesBackAboveARaisedWindow) {
  Recorder r;
  WindowSpec spec;
  spec.className = "WTL::FancyGui";
  spec.rect = Rect{100, 100, 400, 200};
  spec.style = kStylePopup | kStyleLayered | kStyleToolWindow | kStyleTopmost;
  const WindowId bar = Create(spec, &r);
  ASSERT_NE(bar, 0u);
  PresentInPlace(bar, Image(300, 100, 0xFFD02020));
  Place(bar, std::nullopt, ZOrder::Topmost, kPlaceShowWindow | kPlaceNoActivate);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(bar); }));

  testsupport::XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const auto cover = other.Create({50, 50, 600, 400});
  ASSERT_TRUE(other.Map(cover));
  ASSERT_TRUE(other.Raise(cover));
  ASSERT_TRUE(RunUntil(
      [&] { return StackedAbove(Stacking(other.display()), bar, OnRoot(other.display(), static_cast<Window>(cover))); }));

  testsupport::TempDir dir;
  testsupport::RootScreenshot shot;
  ASSERT_TRUE(RunUntil([&] { return GrabRoot(server_, dir.File("top.ppm"), shot) && testsupport::NearRgb(shot.At(250, 150), 0xD02020); }))
      << std::hex << shot.At(250, 150);
  Destroy(bar);
}

INSTANTIATE_TEST_SUITE_P(Desktop, KeepOnTopTest,
                         testing::Values(KeepOnTopCase{"Plain", false, false}, KeepOnTopCase{"Composited", true, false},
                                         KeepOnTopCase{"Openbox", false, true}),
                         [](const testing::TestParamInfo<KeepOnTopCase>& info) { return std::string(info.param.name); });

// Screens of other depths and channel layouts than 24-bit: what a window
// shows, its background before the first picture too, has the picture's
// colours on the screen; so has a see-through window's opaque picture,
// drawn opaque where the screen has no ARGB visual. A colour-map screen
// (8-bit PseudoColor) shows the nearest colours of a 6x6x6 cube.
struct DepthCase {
  const char* name;
  int depth;
  int tolerance;  // a channel's rounding to the screen's bits
};
void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.name; }

class WindowDepthTest : public xtest::XServerTest, public testing::WithParamInterface<DepthCase> {
 protected:
  WindowDepthTest() : XServerTest(testsupport::XvfbServer::Options{640, 480, GetParam().depth}) {}
};

TEST_P(WindowDepthTest, ColoursOnTheScreenAreThePictures) {
  const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xD02020, 0x3366CC, 0xF0F0F0, 0x000000, 0xFFFFFF};
  constexpr int kStripe = 40;
  Recorder r;
  WindowSpec spec;
  spec.className = "Depth";
  spec.rect = Rect{20, 20, 20 + 8 * kStripe, 120};
  spec.style = kStylePopup | kStyleVisible;
  const WindowId blank = Create(spec, &r);
  spec.rect = Rect{20, 200, 20 + 8 * kStripe, 300};
  const WindowId w = Create(spec, &r);
  spec.rect = Rect{20, 340, 20 + 8 * kStripe, 440};
  spec.style |= kStyleLayered;
  const WindowId layered = Create(spec, &r);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(w) && IsVisible(blank) && IsVisible(layered); }));
  Image picture(8 * kStripe, 100);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) picture.At(x, y) = 0xFF000000U | colours[x / kStripe];
  }
  PresentInPlace(w, picture);
  PresentInPlace(layered, picture);

  testsupport::TempDir dir;
  testsupport::RootScreenshot shot;
  const auto shows = [&] {
    if (!GrabRoot(server_, dir.File("depth.ppm"), shot)) return false;
    if (!testsupport::NearRgb(shot.At(100, 70), 0xF0F0F0, GetParam().tolerance)) return false;
    for (int i = 0; i < 8; ++i) {
      for (int y : {250, 390}) {
        if (!testsupport::NearRgb(shot.At(20 + i * kStripe + kStripe / 2, y), colours[i], GetParam().tolerance)) {
          return false;
        }
      }
    }
    return true;
  };
  EXPECT_TRUE(RunUntil(shows)) << std::hex << "background " << shot.At(100, 70) << ", stripes "
                               << shot.At(20 + kStripe / 2, 250) << " " << shot.At(20 + 3 * kStripe / 2, 250) << " "
                               << shot.At(20 + 5 * kStripe / 2, 250) << " " << shot.At(20 + 9 * kStripe / 2, 250)
                               << ", see-through " << shot.At(20 + kStripe / 2, 390) << " "
                               << shot.At(20 + 9 * kStripe / 2, 390);
  Destroy(layered);
  Destroy(w);
  Destroy(blank);
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowDepthTest,
                         testing::Values(DepthCase{"Depth24", 24, 0}, DepthCase{"Depth16", 16, 8},
                                         DepthCase{"Depth30", 30, 1},
                                         // Half a step of the cube's six levels.
                                         DepthCase{"Depth8", 8, 26}),
                         [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// Two overlapping topmost windows (a menu and its submenu) settle at once:
// neither raises itself over the other, so nothing is restacked while they
// stay open and idle.
TEST_F(WindowTest, OverlappingTopmostWindowsDoNotRaiseEachOther) {
  auto observer = plat::XConnection::Open(server_.display());
  ASSERT_TRUE(observer);
  Display* watch = observer->display();
  XSelectInput(watch, DefaultRootWindow(watch), SubstructureNotifyMask);
  XSync(watch, False);

  Recorder first, second;
  WindowSpec spec;
  spec.className = "Norv menu";
  spec.style = kStylePopup | kStyleTopmost;
  spec.rect = Rect{100, 100, 300, 300};
  const WindowId lower = Create(spec, &first);
  spec.rect = Rect{200, 150, 400, 350};
  const WindowId upper = Create(spec, &second);
  Show(lower, ShowCmd::ShowNoActivate);
  Show(upper, ShowCmd::ShowNoActivate);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(lower) && IsVisible(upper); }));

  // Settled: from here on every round trip of the window's thread would
  // carry a raise if either fought for the top.
  int rounds = 0;
  ASSERT_TRUE(RunUntil([&] { return !WindowRect(upper).Empty() && ++rounds >= 3; }));
  XSync(watch, False);
  while (XPending(watch) > 0) {
    XEvent event;
    XNextEvent(watch, &event);
  }
  rounds = 0;
  ASSERT_TRUE(RunUntil([&] { return !WindowRect(upper).Empty() && ++rounds >= 20; }));
  XSync(watch, False);
  int restacks = 0;
  while (XPending(watch) > 0) {
    XEvent event;
    XNextEvent(watch, &event);
    if (event.type == ConfigureNotify) ++restacks;
  }
  EXPECT_EQ(restacks, 0);
  EXPECT_TRUE(StackedAbove(Stacking(watch), upper, lower));
  Destroy(upper);
  Destroy(lower);
}

}  // namespace
