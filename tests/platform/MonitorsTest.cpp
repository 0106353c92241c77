#include <gtest/gtest.h>

#include <thread>

#include "platform/Menu.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;
using namespace std::chrono_literals;
using xtest::Hex;

// Three monitors of 1280 x 1080 in a row, the middle one primary.
class MonitorsTest : public xtest::XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    ASSERT_TRUE(server_.SetThreeMonitorsInARow(1));
  }

  // The shown window of that class; 0 when none shows within the bound.
  WindowId FindShown(const std::string& className) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = Tool({"xdotool", "search", "--onlyvisible", "--class", className});
      if (!out.empty()) return std::stoull(out);
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  static bool Inside(const Rect& inner, const Rect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
  }
};

TEST_F(MonitorsTest, FromTheLeftWithTheWorkAreaTheWindowManagerLeaves) {
  // A panel 30 pixels high along the bottom.
  ASSERT_EQ(server_.Run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,0,3840,1050"}),
            0);
  const auto monitors = Monitors();
  ASSERT_EQ(monitors.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(monitors[i].rect, (Rect{i * 1280, 0, (i + 1) * 1280, 1080}));
    EXPECT_EQ(monitors[i].work, (Rect{i * 1280, 0, (i + 1) * 1280, 1050}));
    EXPECT_EQ(monitors[i].primary, i == 1);
  }
  EXPECT_EQ(MonitorAt(Point{1300, 10}).rect.left, 1280);
  EXPECT_EQ(MonitorAt(Point{9000, 500}).rect.left, 2560);  // the nearest
  EXPECT_EQ(MonitorAt(Point{-50, -50}).rect.left, 0);
}

// Without an owner a message box is centred on the monitor with the pointer.
TEST_F(MonitorsTest, AnOwnerlessDialogIsCentredOnThePointersMonitor) {
  ASSERT_EQ(server_.Run({"xdotool", "mousemove", "3000", "200"}), 0);
  Rect placed;
  std::thread person([&] {
    const WindowId window = FindShown("Norv dialog");
    if (!window) return;
    placed = WindowRect(window);
    Tool(xtest::XdotoolKeys("Escape", window));
  });
  EXPECT_EQ(MessageBox(0, "Where am I?", "Placement", Buttons::OkCancel), kIdCancel);
  person.join();
  const Rect third{2560, 0, 3840, 1080};
  EXPECT_TRUE(Inside(placed, third)) << placed.left << "," << placed.top << " " << placed.right << "," << placed.bottom;
  EXPECT_LE(std::abs((placed.left + placed.right) / 2 - 3200), 1);
}

// A menu opened at the right edge of the middle monitor stays on it.
TEST_F(MonitorsTest, AMenuStaysOnItsMonitor) {
  std::vector<MenuItem> items(2);
  items[0].id = 1;
  items[0].text = "Monitor-1";
  items[1].id = 2;
  items[1].text = "Monitor-2";
  Rect placed;
  std::thread person([&] {
    const WindowId window = FindShown("Norv menu");
    if (!window) return;
    placed = WindowRect(window);
    Tool(xtest::XdotoolKeys("Escape"));
  });
  EXPECT_EQ(TrackPopupMenu(items, Point{2550, 1070}, 0), 0);
  person.join();
  const Size size = MenuSize(items);
  EXPECT_EQ(placed, (Rect{2550 - size.w, 1080 - size.h, 2550, 1080}));
}

}  // namespace
