#include "platform/WindowSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/BoundedWait.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using plat::Rect;
using plat::WindowSystem;
using testsupport::XTestClient;
using testsupport::XvfbServer;

// "Absolute upper-left X:  100" and friends from xwininfo, as a rectangle.
Rect XwininfoRect(const XvfbServer& server, XTestClient::Window window) {
  std::string text;
  if (server.Run({"xwininfo", "-id", std::to_string(window)}, &text) != 0) return Rect{};
  auto number = [&](const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
  };
  const int x = number("Absolute upper-left X:");
  const int y = number("Absolute upper-left Y:");
  const int border = number("Border width:");
  return Rect{x - border, y - border, x + border + number("Width:"), y + border + number("Height:")};
}

std::string Xprop(const XvfbServer& server, XTestClient::Window window, const std::string& name) {
  std::string text;
  server.Run({"xprop", "-id", std::to_string(window), name}, &text);
  return text;
}

class WindowSystemTest : public ::testing::Test {
 protected:
  explicit WindowSystemTest(bool windowManager = false)
      : server_(XvfbServer::Options{3840, 1080, 24, windowManager}) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = std::make_unique<XTestClient>(server_.display());
    ASSERT_TRUE(client_->ok());
    windows_ = WindowSystem::Open(server_.display());
    ASSERT_TRUE(windows_);
  }

  XTestClient::Window Shown(const XTestClient::Box& box, bool popup = false) {
    const auto window = client_->Create(box, popup);
    EXPECT_TRUE(client_->Map(window));
    return window;
  }

  // The top-level windows from the top down, as the walk sees them.
  std::vector<plat::ui::WindowId> Walk() {
    std::vector<plat::ui::WindowId> order;
    int error = 0;
    for (auto w = windows_->TopSibling(0); w != 0; w = windows_->Lower(w, error)) order.push_back(w);
    EXPECT_EQ(error, 0);
    return order;
  }

  XvfbServer server_;
  std::unique_ptr<XTestClient> client_;
  std::unique_ptr<WindowSystem> windows_;
};

TEST_F(WindowSystemTest, GeometryOfAPlainWindowIsWhatXwininfoSays) {
  const auto window = Shown({100, 100, 801, 601});
  Rect outer;
  ASSERT_TRUE(windows_->GetWindowRect(window, outer));
  EXPECT_EQ(outer, XwininfoRect(server_, window));
  EXPECT_EQ(outer, (Rect{100, 100, 901, 701}));
  Rect client;
  ASSERT_TRUE(windows_->GetClientRect(window, client));
  EXPECT_EQ(client, (Rect{0, 0, 801, 601}));
  plat::Point point{10, 20};
  ASSERT_TRUE(windows_->ClientToScreen(window, point));
  EXPECT_EQ(point, (plat::Point{110, 120}));
}

TEST_F(WindowSystemTest, StatesOfShownWithdrawnAndChildWindows) {
  const auto shown = Shown({0, 0, 50, 50});
  const auto hidden = client_->Create({60, 0, 50, 50});
  const auto child = client_->CreateChild(shown, {5, 5, 10, 10});
  EXPECT_TRUE(windows_->IsWindow(shown));
  EXPECT_TRUE(windows_->IsTopLevel(shown));
  EXPECT_TRUE(windows_->HasVisibleStyle(shown));
  EXPECT_TRUE(windows_->IsVisible(shown));
  EXPECT_FALSE(windows_->IsIconic(shown));
  EXPECT_FALSE(windows_->IsFramed(shown));
  EXPECT_FALSE(windows_->IsWithdrawn(shown));
  EXPECT_TRUE(windows_->IsWindow(hidden));
  EXPECT_FALSE(windows_->HasVisibleStyle(hidden));
  EXPECT_FALSE(windows_->IsVisible(hidden));
  EXPECT_TRUE(windows_->IsWithdrawn(hidden));
  EXPECT_TRUE(windows_->IsWindow(child));
  EXPECT_FALSE(windows_->IsTopLevel(child));
  EXPECT_FALSE(windows_->IsTopLevel(windows_->DesktopWindow()));
}

TEST_F(WindowSystemTest, AGoneWindowIsNoWindowAndEndsAWalkWithAnError) {
  const auto window = Shown({0, 0, 50, 50});
  ASSERT_TRUE(client_->Destroy(window));
  EXPECT_FALSE(windows_->IsWindow(window));
  Rect r;
  EXPECT_FALSE(windows_->GetWindowRect(window, r));
  EXPECT_FALSE(windows_->IsTopLevel(window));
  int error = 0;
  EXPECT_EQ(windows_->Lower(window, error), 0u);
  EXPECT_NE(error, 0);
  EXPECT_EQ(windows_->Higher(window, error), 0u);
  EXPECT_NE(error, 0);
}

// X ids come round again: a client may use the id of a window it destroyed,
// and the server hands the id range of a client that left to the next one.
TEST_F(WindowSystemTest, AWindowUnderTheIdOfOneThatEndedUnseenIsWatchedAfresh) {
  const auto window = Shown({100, 100, 200, 200});
  ASSERT_TRUE(windows_->WatchDestruction(window));
  EXPECT_FALSE(windows_->WasDestroyed(window));
  // It ends while nobody asks, and a new window takes its id.
  ASSERT_TRUE(client_->Destroy(window));
  ASSERT_EQ(client_->CreateReusingId(window, {300, 300, 200, 200}), window);
  ASSERT_TRUE(client_->Map(window));
  ASSERT_TRUE(windows_->WatchDestruction(window));
  EXPECT_FALSE(windows_->WasDestroyed(window)) << "the end of the window that had the id before";
  // Its own end is told, also once yet another window has its id.
  ASSERT_TRUE(client_->Destroy(window));
  ASSERT_EQ(client_->CreateReusingId(window, {300, 300, 200, 200}), window);
  EXPECT_TRUE(testsupport::Eventually([&] { return windows_->WasDestroyed(window); }));
}

TEST_F(WindowSystemTest, StackingOrderFollowsRaises) {
  const auto a = Shown({0, 0, 50, 50});
  const auto b = Shown({10, 10, 50, 50});
  const auto c = Shown({20, 20, 50, 50});
  auto position = [](const std::vector<plat::ui::WindowId>& order, plat::ui::WindowId w) {
    return std::find(order.begin(), order.end(), w) - order.begin();
  };
  auto order = Walk();
  EXPECT_LT(position(order, c), position(order, b));
  EXPECT_LT(position(order, b), position(order, a));
  ASSERT_EQ(server_.Run({"xdotool", "windowraise", std::to_string(a)}), 0);
  order = Walk();
  EXPECT_EQ(order.front(), a);
  int error = 0;
  EXPECT_EQ(windows_->Higher(a, error), 0u);
  EXPECT_EQ(windows_->Lower(a, error), c);
  EXPECT_EQ(windows_->Higher(c, error), a);
}

TEST_F(WindowSystemTest, AShapedWindowGivesItsRectanglesAPlainOneNone) {
  const auto shaped = Shown({200, 300, 100, 100});
  const auto plain = Shown({400, 300, 100, 100});
  client_->Shape(shaped, {{0, 0, 40, 100}, {60, 0, 40, 100}});
  std::vector<Rect> rects;
  EXPECT_EQ(windows_->GetRegionRects(shaped, rects), 2);
  std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) { return a.left < b.left; });
  EXPECT_EQ(rects, (std::vector<Rect>{{0, 0, 40, 100}, {60, 0, 100, 100}}));
  rects.clear();
  EXPECT_EQ(windows_->GetRegionRects(plain, rects), -1);
  EXPECT_TRUE(rects.empty());
}

TEST_F(WindowSystemTest, WindowsOfOneClientShareAThreadAndOurProcess) {
  const auto first = Shown({0, 0, 50, 50});
  const auto popup = Shown({0, 60, 50, 50}, true);
  XTestClient other(server_.display());
  const auto foreign = other.Create({100, 0, 50, 50});
  ASSERT_TRUE(other.Map(foreign));

  const auto thread = windows_->WindowThread(first);
  EXPECT_NE(thread, 0u);
  EXPECT_EQ(windows_->WindowThread(popup), thread);
  EXPECT_NE(windows_->WindowThread(foreign), thread);
  const auto own = windows_->ThreadWindows(thread);
  EXPECT_NE(std::find(own.begin(), own.end(), first), own.end());
  EXPECT_NE(std::find(own.begin(), own.end(), popup), own.end());
  EXPECT_EQ(std::find(own.begin(), own.end(), foreign), own.end());
  EXPECT_EQ(std::find(own.begin(), own.end(), windows_->DesktopWindow()), own.end());
  EXPECT_EQ(windows_->WindowProcess(first), getpid());
}

TEST_F(WindowSystemTest, AnotherProcessesWindowBelongsToThatProcess) {
  const pid_t pid = server_.Start({"xmessage", "-geometry", "+300+300", "other"});
  ASSERT_GT(pid, 0);
  std::string found;
  // xdotool waits until the window exists.
  ASSERT_EQ(server_.Run({"xdotool", "search", "--sync", "--class", "Xmessage"}, &found), 0);
  const auto window = std::stoull(found);
  EXPECT_EQ(windows_->WindowProcess(window), pid);
}

// A focus on a window manager's frame stands for the window in it; a focus
// on no window or following the pointer (the pointer's or the root's) is the
// window under the pointer, or none. A second connection stands in for the
// window manager: its check window named on the root, a frame of its own
// holding the window, which carries WM_STATE.
TEST_F(WindowSystemTest, AFocusOnAFrameOrFollowingThePointerIsTheWindowUnderIt) {
  XTestClient manager(server_.display());
  ASSERT_TRUE(manager.ok());
  Display* wm = manager.display();
  const Window root = DefaultRootWindow(wm);
  const Window check = XCreateSimpleWindow(wm, root, -10, -10, 1, 1, 0, 0, 0);
  XChangeProperty(wm, root, XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const Window frame = XCreateSimpleWindow(wm, root, 100, 100, 220, 240, 0, 0, 0);
  XSync(wm, False);
  const auto window = client_->Create({0, 0, 200, 200});
  Display* display = client_->display();
  XReparentWindow(display, window, frame, 10, 30);
  const long normal[2] = {1, 0};  // NormalState, no icon window
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(normal), 2);
  XMapWindow(display, window);
  client_->Sync();
  XMapWindow(wm, frame);
  XSync(wm, False);
  const struct {
    const char* name;
    Window focus;
    int x, y;  // the pointer
    plat::ui::WindowId expected;
  } rows[] = {
      {"the frame", frame, 50, 50, window},
      {"the window", window, 50, 50, window},
      {"the pointer's, over the frame", PointerRoot, 150, 150, window},
      {"the root's, over the frame", root, 150, 150, window},
      {"the root's, over no window", root, 50, 50, 0},
      {"none", None, 150, 150, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    XWarpPointer(display, None, root, 0, 0, 0, 0, row.x, row.y);
    XSetInputFocus(display, row.focus, RevertToNone, CurrentTime);
    client_->Sync();
    EXPECT_EQ(windows_->FocusWindow(), row.expected);
  }
}

TEST_F(WindowSystemTest, ALostServerGivesFailuresNotACrash) {
  const auto window = Shown({0, 0, 50, 50});
  server_.KillServer();
  EXPECT_FALSE(windows_->IsWindow(window));
  Rect r;
  EXPECT_FALSE(windows_->GetWindowRect(window, r));
  EXPECT_EQ(windows_->TopSibling(window), 0u);
  EXPECT_FALSE(windows_->Alive());
}

class ManagedWindowSystemTest : public WindowSystemTest {
 protected:
  ManagedWindowSystemTest() : WindowSystemTest(true) {}
};

TEST_F(ManagedWindowSystemTest, TheOuterRectangleIsTheFrameXwininfoShows) {
  const auto window = Shown({100, 100, 801, 601});
  Rect outer;
  ASSERT_TRUE(windows_->GetWindowRect(window, outer));
  // The window's own place widened by the frame extents the window
  // manager publishes: "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5".
  const Rect inner = XwininfoRect(server_, window);
  int left = 0, right = 0, top = 0, bottom = 0;
  const std::string extents = Xprop(server_, window, "_NET_FRAME_EXTENTS");
  ASSERT_EQ(std::sscanf(extents.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left,
                        &right, &top, &bottom),
            4)
      << extents;
  EXPECT_GT(top, 0) << "openbox puts a title bar above the window";
  EXPECT_EQ(outer, (Rect{inner.left - left, inner.top - top, inner.right + right, inner.bottom + bottom}));
  EXPECT_TRUE(windows_->IsTopLevel(window));
}

TEST_F(ManagedWindowSystemTest, TheWalkNamesClientWindowsInTheWindowManagersOrder) {
  const auto a = Shown({0, 0, 50, 50});
  const auto b = Shown({100, 0, 50, 50});
  ASSERT_EQ(server_.Run({"wmctrl", "-i", "-a", std::to_string(a)}), 0);
  // wmctrl only asks; the window manager raises the window later.
  ASSERT_TRUE(client_->WaitUntilOnTop(a));
  std::string text;
  const auto order = Walk();
  const auto at = std::find(order.begin(), order.end(), a);
  const auto bt = std::find(order.begin(), order.end(), b);
  ASSERT_NE(at, order.end());
  ASSERT_NE(bt, order.end());
  std::ostringstream hexA, hexB;
  hexA << "0x" << std::hex << a;
  hexB << "0x" << std::hex << b;
  // The window manager's own list, bottom to top.
  server_.Run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, &text);
  const bool aBelowB = text.find(hexA.str()) < text.find(hexB.str());
  EXPECT_EQ(at > bt, aBelowB) << text;
}

// Keys go to the focus, as the window manager lets a client set it on its
// own windows. (A focus on a frame, on no window, or following the pointer
// is taken over by this window manager at once: the plain server's test
// covers those with a stand-in manager.)
TEST_F(ManagedWindowSystemTest, TheFocusWindowIsTheClientsOwn) {
  const auto window = Shown({100, 100, 200, 200});
  const auto child = client_->CreateChild(window, {10, 10, 20, 20});
  // No window manager's state for a child: mapped, and no more to wait for.
  XMapWindow(client_->display(), child);
  for (const auto focus : {window, child}) {
    XSetInputFocus(client_->display(), focus, RevertToNone, CurrentTime);
    client_->Sync();
    EXPECT_EQ(windows_->FocusWindow(), focus);
  }
}

TEST_F(ManagedWindowSystemTest, AnIconifiedWindowIsIconicAndStillHasTheVisibleStyle) {
  const auto window = Shown({100, 100, 200, 200});
  ASSERT_TRUE(client_->Iconify(window));
  EXPECT_NE(Xprop(server_, window, "WM_STATE").find("Iconic"), std::string::npos);
  EXPECT_TRUE(windows_->IsIconic(window));
  EXPECT_TRUE(windows_->HasVisibleStyle(window));
  EXPECT_FALSE(windows_->IsVisible(window));
  EXPECT_FALSE(windows_->IsWithdrawn(window));
}

TEST_F(ManagedWindowSystemTest, AWithdrawnWindowLosesTheVisibleStyle) {
  const auto window = Shown({100, 100, 200, 200});
  ASSERT_TRUE(client_->Unmap(window));
  EXPECT_FALSE(windows_->HasVisibleStyle(window));
  EXPECT_FALSE(windows_->IsIconic(window));
  EXPECT_TRUE(windows_->IsWithdrawn(window));
}

// A restarting window manager takes the window out of its frame and the
// new one puts it into one of its own: two moves at least, and never a
// withdrawn window.
TEST_F(ManagedWindowSystemTest, ARestartingWindowManagerMovesAWatchedWindowTwice) {
  const auto window = Shown({100, 100, 200, 200});
  ASSERT_TRUE(windows_->WatchDestruction(window));
  const auto frame = windows_->OuterWindow(window);
  ASSERT_NE(frame, window);
  EXPECT_TRUE(windows_->IsFramed(window));
  EXPECT_EQ(windows_->Moves(window), 0u);
  EXPECT_FALSE(windows_->IsWithdrawn(window));
  ASSERT_TRUE(server_.RestartWindowManager()) << server_.error();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return windows_->IsVisible(window) && windows_->OuterWindow(window) != window; }));
  EXPECT_GE(windows_->Moves(window), 2u);
  EXPECT_TRUE(windows_->IsFramed(window));
  EXPECT_FALSE(windows_->IsWithdrawn(window));
  EXPECT_FALSE(windows_->WasDestroyed(window));
}

}  // namespace
