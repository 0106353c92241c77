/*
 * Compares what a ScreenSource reports about an X display with fixed sizes and with xrandr's own
 * listing, on Xvfb servers. ListWithXrandr parses the listing and FromTheLeft puts it in the
 * source's left-to-right order, so that rectangles and primary index can be compared directly.
 * Some tests change the monitors, shrink the screen or kill the server after the source is open,
 * to tell apart what an open source follows and what ends it. The last two tests use no fixture,
 * as they need a server without RandR or no server.
 */
#include "platform/ScreenSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/XvfbServer.h"

namespace {

using plat::MonitorInfo;
using plat::Rect;
using plat::ScreenSource;
using testsupport::XvfbServer;

// The monitors as xrandr lists them: " 0: *M1 1280/338x1080/285+1280+0  screen".
struct Listed {
  // Stored as edges (left, top, right, bottom), not as the width and height that xrandr prints.
  std::vector<Rect> rects;
  // An index into rects; -1 when no monitor carries the primary mark.
  int primary = -1;
};

// When xrandr fails the list comes back empty, so a caller has to check the number of rectangles
// before it indexes them.
Listed ListWithXrandr(const XvfbServer& server) {
  std::string text;
  Listed listed;
  if (server.Run({"xrandr", "--listactivemonitors"}, &text) != 0) return listed;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // "Monitors: N"
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, geometry;
    fields >> index >> name >> geometry;
    int w = 0, mw = 0, h = 0, mh = 0, x = 0, y = 0;
    // For "1280/338x1080/285+1280+0" this reads w=1280, h=1080, x=1280 and y=0, which becomes
    // Rect{1280, 0, 2560, 1080}. The numbers after the slashes are read only to get past them. A
    // line that doesn't yield all six is skipped.
    if (std::sscanf(geometry.c_str(), "%d/%dx%d/%d+%d+%d", &w, &mw, &h, &mh, &x, &y) != 6) continue;
    // Taken before the push_back, so the size is the index this monitor's rectangle is about to
    // get.
    if (name.find('*') != std::string::npos) listed.primary = static_cast<int>(listed.rects.size());
    listed.rects.push_back(Rect{x, y, x + w, y + h});
  }
  return listed;
}

// xrandr's list (primary first) in the order the client uses: from the left.
Listed FromTheLeft(Listed listed) {
  // Sorting moves the rectangles, so the primary is remembered by value and looked up again
  // afterwards. With M1 primary the list starts at x = 1280, 0, 2560 with primary 0; sorted it is
  // 0, 1280, 2560 and the primary becomes 1.
  const Rect primary = listed.primary >= 0 ? listed.rects[listed.primary] : Rect{};
  // Only the left edges are compared, which settles the order as long as no two monitors start at
  // the same x, as in the rows used here.
  std::sort(listed.rects.begin(), listed.rects.end(), [](const Rect& a, const Rect& b) { return a.left < b.left; });
  if (listed.primary >= 0) {
    listed.primary =
        static_cast<int>(std::find(listed.rects.begin(), listed.rects.end(), primary) - listed.rects.begin());
  }
  return listed;
}

class ScreenSourceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a display that isn't there.
  // GoogleTest builds a new fixture object for each test, so a changed or killed server doesn't
  // reach the next one.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  XvfbServer server_;
};

TEST_F(ScreenSourceTest, OneScreenIsOneMonitorWithoutAPrimaryMark) {
  auto source = ScreenSource::Open(server_.display());
  ASSERT_TRUE(source);
  std::vector<MonitorInfo> monitors;
  ASSERT_TRUE(source->EnumerateMonitors(monitors));
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].rect, (Rect{0, 0, 3840, 1080}));
  EXPECT_EQ(source->VirtualScreen(), (Rect{0, 0, 3840, 1080}));
  EXPECT_EQ(source->MonitorCount(), 1);
  // With nothing marked as primary the index is 0, not -1, so it can still be used as an index.
  EXPECT_EQ(source->PrimaryMonitorIndex(), 0);
  EXPECT_TRUE(source->Alive());
}

// The parameter is the monitor to mark as primary, counted from the left, or -1 for none.
class ThreeMonitorsTest : public ScreenSourceTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreeMonitorsTest, MonitorsAndPrimaryAreThoseXrandrLists) {
  ASSERT_TRUE(server_.SetThreeMonitorsInARow(GetParam()));
  auto source = ScreenSource::Open(server_.display());
  ASSERT_TRUE(source);
  const Listed listed = FromTheLeft(ListWithXrandr(server_));
  ASSERT_EQ(listed.rects.size(), 3u);

  std::vector<Rect> rects;
  ASSERT_TRUE(plat::EnumerateMonitorRects(*source, rects));
  EXPECT_EQ(rects, listed.rects);
  EXPECT_EQ(source->MonitorCount(), 3);
  // xrandr's "none" (-1) corresponds to the source's 0.
  EXPECT_EQ(source->PrimaryMonitorIndex(), listed.primary < 0 ? 0 : listed.primary);
  // Whichever is primary, the list runs from the left.
  EXPECT_EQ(rects[0], (Rect{0, 0, 1280, 1080}));
  // Three equal parts of 3840 are 1280 wide each, so the third runs from 2560 to 3840.
  EXPECT_EQ(rects[2], (Rect{2560, 0, 3840, 1080}));
  EXPECT_EQ(source->VirtualScreen(), (Rect{0, 0, 3840, 1080}));
}

INSTANTIATE_TEST_SUITE_P(Primary, ThreeMonitorsTest, ::testing::Values(-1, 0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // GoogleTest doesn't allow a minus sign in a test name, so -1 needs a
                           // word of its own.
                           return info.param < 0 ? std::string("None")
                                                 : "Monitor" + std::to_string(info.param);
                         });

TEST_F(ScreenSourceTest, MonitorsSetLaterAreSeenByTheSameSource) {
  auto source = ScreenSource::Open(server_.display());
  ASSERT_TRUE(source);
  // Set after Open on purpose: a source that kept the list from its opening would still report one
  // monitor. The numbers are x, y, width and height, so "R" spans 1920 to 3840.
  ASSERT_TRUE(server_.SetMonitors({{"L", 0, 0, 1920, 1080, false}, {"R", 1920, 0, 1920, 1080, true}}));
  std::vector<Rect> rects;
  ASSERT_TRUE(plat::EnumerateMonitorRects(*source, rects));
  EXPECT_EQ(rects, FromTheLeft(ListWithXrandr(server_)).rects);
  EXPECT_EQ(rects.size(), 2u);
  EXPECT_EQ(source->PrimaryMonitorIndex(), 1);
  // The primary index must count in the same order as the enumerated rectangles.
  EXPECT_EQ(rects[source->PrimaryMonitorIndex()], (Rect{1920, 0, 3840, 1080}));
}

TEST_F(ScreenSourceTest, AResizedScreenEndsTheSourceAndAFreshOneSeesTheNewSize) {
  auto source = ScreenSource::Open(server_.display());
  ASSERT_TRUE(source);
  // Xvfb takes the new size and then refuses to shrink its one output,
  // so xrandr's status says nothing; the fresh source checks the size.
  server_.Run({"xrandr", "--fb", "1920x1080"});
  // The change arrives as an event; a query after xrandr has ended sees it.
  std::vector<MonitorInfo> monitors;
  EXPECT_FALSE(source->EnumerateMonitors(monitors));
  EXPECT_FALSE(source->Alive());
  auto fresh = ScreenSource::Open(server_.display());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Alive());
  EXPECT_EQ(fresh->VirtualScreen(), (Rect{0, 0, 1920, 1080}));
}

TEST_F(ScreenSourceTest, ALostServerGivesFailuresNotACrash) {
  auto source = ScreenSource::Open(server_.display());
  ASSERT_TRUE(source);
  server_.KillServer();
  std::vector<MonitorInfo> monitors;
  EXPECT_FALSE(source->EnumerateMonitors(monitors));
  // A failed query must leave no entries that a caller could take for monitors.
  EXPECT_TRUE(monitors.empty());
  EXPECT_FALSE(source->Alive());
  EXPECT_EQ(source->VirtualScreen(), Rect{});
  EXPECT_EQ(source->MonitorCount(), 0);
  EXPECT_EQ(source->PrimaryMonitorIndex(), 0);
  // Opening anew on the dead display gives null, just as the old source gives failures.
  EXPECT_FALSE(ScreenSource::Open(server_.display()));
}

// A server without RandR (a nested or remote one): the screen is the one
// monitor, and it stays so.
TEST(ScreenSourceNoRandrTest, TheScreenIsTheOneMonitor) {
  XvfbServer::Options options{1600, 900, 24};
  options.randr = false;
  XvfbServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  auto source = ScreenSource::Open(server.display());
  ASSERT_TRUE(source);
  // The second pass catches a source whose first query changes what it answers later.
  for (int look = 0; look < 2; ++look) {
    std::vector<MonitorInfo> monitors;
    ASSERT_TRUE(source->EnumerateMonitors(monitors));
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].rect, (Rect{0, 0, 1600, 900}));
    EXPECT_EQ(source->VirtualScreen(), (Rect{0, 0, 1600, 900}));
    EXPECT_EQ(source->MonitorCount(), 1);
    EXPECT_EQ(source->PrimaryMonitorIndex(), 0);
    EXPECT_TRUE(source->Alive());
  }
}

TEST(ScreenSourceOpenTest, NoServerGivesNoSource) {
  EXPECT_FALSE(ScreenSource::Open(":65001"));
}

}  // namespace
