/*
 * Checks the index of the primary monitor, first against a hand-made list and then against a real
 * X server. The list tests cover the marked monitor, the fallback to the one at point zero and the
 * empty list. The server tests start an Xvfb for each row, set its monitors and ask through the
 * thread's own display connection, which has to be closed before the server goes.
 */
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
    // Counted so that a test can tell whether the list was fetched at all. MonitorCount answers
    // without touching this count.
    ++listings;
    out = monitors_;
    return !out.empty();
  }
  plat::Rect VirtualScreen() override { return {}; }
  int MonitorCount() override { return static_cast<int>(monitors_.size()); }
  // Stays 0 whatever the list holds, so the expected 2 and 1 below can't come from this answer.
  int PrimaryMonitorIndex() override { return 0; }
  bool Alive() override { return true; }
  int listings = 0;

 private:
  std::vector<plat::MonitorInfo> monitors_;
};

// Builds a monitor 100 wide whose top is at 0, so At(-100), At(0) and At(100) lie side by side
// without a gap.
plat::MonitorInfo At(int left, bool primary = false) { return {plat::Rect{left, 0, left + 100, 100}, primary, "M"}; }

TEST(PrimaryMonitorTest, FromTheListOrThePointZero) {
  FixedScreen one({At(0)});
  EXPECT_EQ(GetPrimaryMonitorIndex(one), 0);
  EXPECT_EQ(one.listings, 0);  // one monitor: no listing
  FixedScreen marked({At(-100), At(0), At(100, true)});
  EXPECT_EQ(GetPrimaryMonitorIndex(marked), 2);
  // With no mark the monitor holding point (0, 0) wins. At(-100) ends at 0 and doesn't contain it,
  // so the answer is index 1.
  FixedScreen unmarked({At(-100), At(0), At(100)});
  EXPECT_EQ(GetPrimaryMonitorIndex(unmarked), 1);
  FixedScreen none({});
  EXPECT_EQ(GetPrimaryMonitorIndex(none), 0);
}

struct MonitorCase {
  const char* name;
  std::vector<XvfbServer::Monitor> monitors;  // none: the screen's one
  int expected;
};

void PrintTo(const MonitorCase& c, std::ostream* out) { *out << c.name; }

class PrimaryMonitorOnXvfb : public testing::TestWithParam<MonitorCase> {};

// Monitors set with xrandr, one of them made primary: the index counts from
// the left, as the client lists monitors everywhere.
TEST_P(PrimaryMonitorOnXvfb, IsWhereXrandrPutThePrimary) {
  XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // The display name has to be set before the first query, since the connection is opened to the
  // display named at that time.
  plat::ui::SetDisplayName(server.display());
  if (!GetParam().monitors.empty()) {
    ASSERT_TRUE(server.SetMonitors(GetParam().monitors));
  }
  EXPECT_EQ(GetPrimaryMonitorIndex(), GetParam().expected);
  // The thread's connection goes with this test's server.
  plat::ui::CloseThreadDisplay();
  // Clears the name so that later code isn't pointed at a server that has ended.
  plat::ui::SetDisplayName("");
}

// In ThreeNoneMarked the first monitor covers the origin, so the expected index is 0. An empty
// list skips SetMonitors and keeps the server's single screen.
INSTANTIATE_TEST_SUITE_P(
    Monitors, PrimaryMonitorOnXvfb,
    testing::Values(MonitorCase{"One", {}, 0},
                    MonitorCase{"TwoSecondPrimary", {{"A", 0, 0, 1920, 1080, false}, {"B", 1920, 0, 1920, 1080, true}}, 1},
                    MonitorCase{"ThreeSecondPrimary",
                                {{"M0", 0, 0, 1280, 1080, false},
                                 {"M1", 1280, 0, 1280, 1080, true},
                                 {"M2", 2560, 0, 1280, 1080, false}},
                                1},
                    MonitorCase{"ThreeNoneMarked",
                                {{"M0", 0, 0, 1280, 1080, false},
                                 {"M1", 1280, 0, 1280, 1080, false},
                                 {"M2", 2560, 0, 1280, 1080, false}},
                                0}),
    [](const testing::TestParamInfo<MonitorCase>& info) { return std::string(info.param.name); });

}  // namespace
