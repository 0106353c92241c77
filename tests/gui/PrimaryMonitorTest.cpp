#include "gui/PrimaryMonitor.h"

#include <gtest/gtest.h>

#include "platform/ScreenSource.h"
#include "platform/Window.h"
#include "support/XvfbServer.h"

namespace {

using testsupport::XvfbServer;

// A screen that lists what it is given and counts the listings.
class FixedScreen : public plat::IScreenSource {
 public:
  explicit FixedScreen(std::vector<plat::MonitorInfo> monitors) : monitors_(std::move(monitors)) {}
  bool EnumerateMonitors(std::vector<plat::MonitorInfo>& out) override {
    ++listings;
    out = monitors_;
    return !out.empty();
  }
  plat::Rect VirtualScreen() override { return {}; }
  int MonitorCount() override { return static_cast<int>(monitors_.size()); }
  int PrimaryMonitorIndex() override { return 0; }
  bool Alive() override { return true; }
  int listings = 0;

 private:
  std::vector<plat::MonitorInfo> monitors_;
};

plat::MonitorInfo At(int left, bool primary = false) { return {plat::Rect{left, 0, left + 100, 100}, primary, "M"}; }

TEST(PrimaryMonitorTest, FromTheListOrThePointZero) {
  FixedScreen one({At(0)});
  EXPECT_EQ(GetPrimaryMonitorIndex(one), 0);
  EXPECT_EQ(one.listings, 0);  // one monitor: no listing
  FixedScreen marked({At(-100), At(0), At(100, true)});
  EXPECT_EQ(GetPrimaryMonitorIndex(marked), 2);
  FixedScreen unmarked({At(-100), At(0), At(100)});
  EXPECT_EQ(GetPrimaryMonitorIndex(unmarked), 1);
  FixedScreen none({});
  EXPECT_EQ(GetPrimaryMonitorIndex(none), 0);
}

class PrimaryMonitorOnXvfb : public testing::TestWithParam<int> {};

// The number of monitors set with xrandr and the second made primary.
TEST_P(PrimaryMonitorOnXvfb, IsWhatXrandrSet) {
  XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  plat::ui::SetDisplayName(server.display());
  const int count = GetParam();
  if (count == 3) {
    ASSERT_TRUE(server.SetThreeMonitorsInARow(1));
    // The index points into the shared monitor list (RandR's order, which
    // puts the primary first) at the second monitor from the left.
    auto screen = plat::ScreenSource::Open(server.display());
    ASSERT_TRUE(screen);
    std::vector<plat::MonitorInfo> monitors;
    ASSERT_TRUE(screen->EnumerateMonitors(monitors));
    ASSERT_EQ(monitors.size(), 3u);
    const int index = GetPrimaryMonitorIndex();
    ASSERT_GE(index, 0);
    ASSERT_LT(index, 3);
    EXPECT_EQ(monitors[index].rect, (plat::Rect{1280, 0, 2560, 1080}));
  } else {
    EXPECT_EQ(GetPrimaryMonitorIndex(), 0);
  }
  plat::ui::SetDisplayName("");
}

INSTANTIATE_TEST_SUITE_P(Monitors, PrimaryMonitorOnXvfb, testing::Values(1, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Monitors";
                         });

}  // namespace
