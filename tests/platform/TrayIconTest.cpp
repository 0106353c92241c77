// The tray icon while the desktop's tray comes and goes: a tray of the test
// (the system-tray selection owned by a window of its own connection) docks
// the icon, goes in one of the ways real trays go, and a new tray takes the
// selection; the icon docks into the new one and shows there.

#include "platform/TrayIcon.h"

// Before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Window.h"
#include "platform/XGui.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;

constexpr int kTrayX = 600;
constexpr int kTrayY = 400;
constexpr std::uint32_t kIconColour = 0xFFD00000;

// A minimal system tray on its own connection: it takes the selection,
// announces itself and embeds each icon that asks, as the protocol's trays
// do (the icon in its save set, reparented and mapped).
class TestTray {
 public:
  explicit TestTray(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    selection_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, kTrayX, kTrayY, 60, 30, 0, 0, 0x404040);
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
    XMapWindow(display_, window_);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection_);
    event.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &event);
    XSync(display_, False);
  }
  ~TestTray() { End(); }
  TestTray(const TestTray&) = delete;
  TestTray& operator=(const TestTray&) = delete;

  bool ok() const { return display_ != nullptr && XGetSelectionOwner(display_, selection_) == window_; }

  // Embeds the icons that asked meanwhile; the last one embedded.
  Window Serve() {
    if (!display_) return icon_;
    const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.message_type != opcode ||
          event.xclient.data.l[1] != 0) {
        continue;
      }
      const Window icon = static_cast<Window>(event.xclient.data.l[2]);
      XAddToSaveSet(display_, icon);
      XReparentWindow(display_, icon, window_, 0, 0);
      XMapWindow(display_, icon);
      XSync(display_, False);
      icon_ = icon;
    }
    return icon_;
  }

  // Gives up the selection and goes, the icon handed back to the root first.
  void HandBackAndRelease() {
    if (icon_ != None) {
      XUnmapWindow(display_, icon_);
      XReparentWindow(display_, icon_, DefaultRootWindow(display_), 0, 0);
      XRemoveFromSaveSet(display_, icon_);
    }
    Release();
  }
  // Gives up the selection and destroys its window with the icon inside,
  // its connection staying (a panel that drops its tray and runs on).
  void Release() {
    XSetSelectionOwner(display_, selection_, None, CurrentTime);
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    icon_ = None;
  }
  // The tray's program ends: its connection closes.
  void End() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  Display* display_ = nullptr;
  Atom selection_ = None;
  Window window_ = None;
  Window icon_ = None;
};

struct TrayEnd {
  const char* name;
  void (*go)(TestTray&);
};
void PrintTo(const TrayEnd& e, std::ostream* out) { *out << e.name; }

const TrayEnd kTrayEnds[] = {
    {"HandsTheIconBack", [](TestTray& t) { t.HandBackAndRelease(); }},
    {"DestroysItWithItsWindow", [](TestTray& t) { t.Release(); }},
    {"ProgramEnds", [](TestTray& t) { t.End(); }},
};

class TrayIconRestartTest : public xtest::XServerTest, public testing::WithParamInterface<TrayEnd> {
 protected:
  // The middle of the tray's first place shows the icon's colour.
  bool IconShowsInTray() {
    testsupport::RootScreenshot shot;
    if (!testsupport::GrabRoot(server_, dir_.File("shot.ppm"), shot)) return false;
    return shot.At(kTrayX + 11, kTrayY + 11) == (kIconColour & 0xFFFFFF);
  }

  testsupport::TempDir dir_;
};

TEST_P(TrayIconRestartTest, IconDocksIntoTheNextTray) {
  xtest::QuietHandler quiet;
  const WindowId notify = plat::ui::Create(&quiet);
  Image picture(16, 16, kIconColour);
  TrayIcon icon;
  ASSERT_TRUE(icon.Add(notify, 1, picture, "Norv Zederid", kMsgUser + 1));

  auto first = std::make_unique<TestTray>(server_.display());
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(xtest::RunUntil([&] { return first->Serve() != None && icon.window() == first->Serve(); }));
  ASSERT_TRUE(xtest::RunUntil([&] { return IconShowsInTray(); }));

  GetParam().go(*first);
  first.reset();

  TestTray second(server_.display());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(xtest::RunUntil([&] { return second.Serve() != None && icon.window() == second.Serve(); }))
      << "icon window " << xtest::Hex(icon.window());
  EXPECT_TRUE(xtest::RunUntil([&] { return IconShowsInTray(); }));
  icon.Remove();
  plat::ui::Destroy(notify);
}

// Settled, with a tray or without one, the icon leaves the X server alone: a
// tray that appears says so, and an embedded icon has nothing to ask. Its
// thread's X requests are counted over a few idle seconds, in which a poll
// each second would make several; once embedded and shown, the icon may
// still look once whether the tray took it.
class TrayIconIdleTest : public xtest::XServerTest {
 protected:
  bool IconShowsInTray() {
    testsupport::RootScreenshot shot;
    if (!testsupport::GrabRoot(server_, dir_.File("shot.ppm"), shot)) return false;
    return shot.At(kTrayX + 11, kTrayY + 11) == (kIconColour & 0xFFFFFF);
  }
  // The requests the calling thread's connection makes while its loop runs
  // idle for a few seconds.
  static unsigned long IdleRequests(Display* display) {
    XSync(display, False);
    const unsigned long before = NextRequest(display);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    xtest::RunUntil([&] { return std::chrono::steady_clock::now() >= until; });
    return NextRequest(display) - before;
  }

  testsupport::TempDir dir_;
};

TEST_F(TrayIconIdleTest, ASettledIconSendsTheServerNothing) {
  xtest::QuietHandler quiet;
  const WindowId notify = plat::ui::Create(&quiet);
  TrayIcon icon;
  ASSERT_TRUE(icon.Add(notify, 1, Image(16, 16, kIconColour), "Norv Zederid", kMsgUser + 1));
  Display* display = ThreadDisplay();
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(IdleRequests(display), 0u) << "without a tray";

  TestTray tray(server_.display());
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE(xtest::RunUntil([&] { return tray.Serve() != None && icon.window() == tray.Serve(); }));
  ASSERT_TRUE(xtest::RunUntil([&] { return IconShowsInTray(); }));
  EXPECT_LE(IdleRequests(display), 1u) << "embedded";
  icon.Remove();
  plat::ui::Destroy(notify);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayIconRestartTest, testing::ValuesIn(kTrayEnds),
                         [](const testing::TestParamInfo<TrayEnd>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
