// Restore under a window manager: the meeting window comes back from behind
// another window and from being minimised, and becomes the active window
// as the window manager reports it; a window that is gone only gets the log
// line.

#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/FlashControl.h"
#include "controller/PeerFixture.h"
#include "platform/Window.h"
#include "support/LogCapture.h"
#include "support/XvfbServer.h"

namespace {

// The root's _NET_ACTIVE_WINDOW as xprop reads it; 0 when none.
plat::ui::WindowId ActiveByXprop(testsupport::XvfbServer& xvfb) {
  std::string out;
  if (xvfb.Run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, &out) != 0) return 0;
  const std::size_t hash = out.find("# 0x");
  return hash == std::string::npos ? 0 : std::strtoull(out.c_str() + hash + 2, nullptr, 16);
}

TEST(FlashControlRestoreTest, MeetingWindowBecomesTheActiveWindow) {
  testsupport::XvfbServer::Options xo;
  xo.width = 1280;
  xo.height = 1024;
  xo.windowManager = true;
  testsupport::XvfbServer xvfb(xo);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  plat::ui::SetDisplayName(xvfb.display());
  testsupport::LogCapture log;
  webuitest::NullHandler handler;
  plat::ui::WindowSpec spec;
  spec.className = "Zederid window";
  spec.title = "Norv Zederid";
  spec.rect = plat::Rect{50, 50, 650, 450};
  spec.style = plat::ui::kStyleCaption | plat::ui::kStyleVisible;
  const plat::ui::WindowId meeting = plat::ui::Create(spec, &handler);
  spec.className = "Other";
  spec.title = "Other";
  const plat::ui::WindowId other = plat::ui::Create(spec, &handler);
  ASSERT_NE(meeting, 0u);
  ASSERT_NE(other, 0u);
  {
    sswtl::FlashControl control(sswtl::FlashControl::Deps{}, nullptr, 0);
    ASSERT_NE(control.Create(meeting, plat::Rect{0, 0, 600, 400}), 0u);

    ASSERT_TRUE(webuitest::RunUntil([&] {
      plat::ui::Activate(other);
      return ActiveByXprop(xvfb) == other;
    }));
    control.RestoreAppWindow(false);
    EXPECT_TRUE(webuitest::RunUntil([&] { return ActiveByXprop(xvfb) == meeting; }));

    plat::ui::Show(meeting, plat::ui::ShowCmd::Minimize);
    ASSERT_TRUE(webuitest::RunUntil([&] { return plat::ui::IsMinimized(meeting); }));
    // The window manager must have made the other window active before the
    // restore asks: the two requests travel on different connections, and a
    // late activation would take the focus back from the restored window.
    ASSERT_TRUE(webuitest::RunUntil([&] {
      plat::ui::Activate(other);
      return ActiveByXprop(xvfb) == other;
    }));
    log.handler().Clear();
    control.RestoreAppWindow(false);
    EXPECT_TRUE(webuitest::RunUntil([&] { return ActiveByXprop(xvfb) == meeting && !plat::ui::IsMinimized(meeting); }));
    // A restore that worked says so, not that it gave up. The window manager
    // may activate the restored window itself before the restore looks, and
    // then it is already the foreground window: both are success.
    EXPECT_TRUE(log.handler().Contains("FlashControl::Restore SetForegroundWindow success") ||
                log.handler().Contains("FlashControl::Restore baseParent_ IS the hForeground"))
        << log.handler().Dump();
    EXPECT_FALSE(log.handler().Contains("givving up"));
    EXPECT_FALSE(log.handler().Contains("SetForegroundWindow failed"));

    log.handler().Clear();
    control.Restore(0x7fffff0);
    EXPECT_TRUE(log.handler().Contains("FlashControl::Restore !IsWindow(hwnd) || IsHungAppWindow(hwnd) return"));
    EXPECT_FALSE(log.handler().Contains("SetForegroundWindow"));
  }
  plat::ui::Destroy(other);
  plat::ui::Destroy(meeting);
  plat::ui::CloseThreadDisplay();
  plat::ui::SetDisplayName("");
}

}  // namespace
