#include "platform/Tooltip.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/Window.h"
#include "platform/XGui.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;
using xtest::Hex;
using xtest::RunUntil;

using Quiet = xtest::QuietHandler;

struct CornerCase {
  const char* name;
  bool right;
  bool bottom;
};
void PrintTo(const CornerCase& c, std::ostream* out) { *out << c.name; }

class TooltipTest : public xtest::XServerTest, public testing::WithParamInterface<CornerCase> {};

// A tool in any corner of the screen (a tray at the bottom right): the tip
// shows whole on the screen, and below the pointer only where it fits there.
TEST_P(TooltipTest, StaysOnTheScreenInEveryCorner) {
  const Size screen = ScreenSize();
  const int x = GetParam().right ? screen.w - 24 : 0;
  const int y = GetParam().bottom ? screen.h - 24 : 0;
  Quiet quiet;
  WindowSpec spec;
  spec.className = "Norv test";
  spec.rect = Rect{x, y, x + 24, y + 24};
  spec.style = kStylePopup | kStyleVisible;
  const WindowId tool = Create(spec, &quiet);
  ASSERT_NE(tool, 0u);
  Tooltip tip(0, tool, "Norv Zederid(1.10.77) Flash(unknown) and a tail long enough to wrap once", 200);
  ASSERT_TRUE(tip.ok());
  ASSERT_TRUE(RunUntil([&] { return IsVisible(tool); }));
  Tool({"xdotool", "mousemove", "--window", Hex(tool), "12", "12"});
  ASSERT_TRUE(RunUntil([&] { return IsVisible(tip.window()); }));
  const Rect r = WindowRect(tip.window());
  EXPECT_GE(r.left, 0);
  EXPECT_GE(r.top, 0);
  EXPECT_LE(r.right, screen.w);
  EXPECT_LE(r.bottom, screen.h);
  if (GetParam().bottom) {
    EXPECT_LE(r.bottom, y + 12) << "the tip covers the pointer";
  } else {
    EXPECT_GT(r.top, y + 12);
  }
  Destroy(tool);
}

class TooltipLifeTest : public xtest::XServerTest {};

// Each notification dialog has a tip: a client running for days must not
// keep one watch per dialog it ever showed.
TEST_F(TooltipLifeTest, ATipGoneLeavesNoHoverWatchBehind) {
  const std::size_t before = HoverWatchCount();
  Quiet quiet;
  WindowSpec spec;
  spec.className = "Norv test";
  spec.rect = Rect{0, 0, 24, 24};
  spec.style = kStylePopup | kStyleVisible;
  for (int round = 0; round < 3; ++round) {
    const WindowId tool = Create(spec, &quiet);
    ASSERT_NE(tool, 0u);
    {
      Tooltip tip(0, tool, "tip", 200);
      ASSERT_TRUE(tip.ok());
      EXPECT_EQ(before + 1, HoverWatchCount());
    }
    Destroy(tool);
  }
  EXPECT_EQ(before, HoverWatchCount());
}

// A tip kept past its thread's connection (one that goes with the process)
// is ended later, when a window of the next connection may hold its old id:
// that window stays.
TEST_F(TooltipLifeTest, ATipEndedAfterItsConnectionLeavesTheWindowWithItsOldIdAlone) {
  Quiet quiet;
  WindowSpec spec;
  spec.className = "Norv test";
  spec.rect = Rect{0, 0, 24, 24};
  spec.style = kStylePopup | kStyleVisible;
  const WindowId tool = Create(spec, &quiet);
  ASSERT_NE(tool, 0u);
  auto tip = std::make_unique<Tooltip>(0, tool, "tip", 200);
  ASSERT_TRUE(tip->ok());
  const WindowId tipId = tip->window();
  Destroy(tool);
  CloseThreadDisplay();

  // Connections until one hands out the tip's id again.
  WindowId reused = 0;
  for (int attempt = 0; attempt < 50 && reused != tipId; ++attempt) {
    if (reused) Destroy(reused);
    CloseThreadDisplay();
    for (int made = 0; made < 4 && reused != tipId; ++made) {
      if (reused) Destroy(reused);
      reused = Create(spec, &quiet);
      ASSERT_NE(reused, 0u) << "attempt " << attempt;
    }
  }
  ASSERT_EQ(reused, tipId);
  tip.reset();
  ASSERT_TRUE(IsWindow(reused));
  EXPECT_TRUE(RunUntil([&] { return IsVisible(reused); }));
  Destroy(reused);
}

INSTANTIATE_TEST_SUITE_P(Corners, TooltipTest,
                         testing::Values(CornerCase{"TopLeft", false, false}, CornerCase{"BottomRight", true, true},
                                         CornerCase{"TopRight", true, false}, CornerCase{"BottomLeft", false, true}),
                         [](const testing::TestParamInfo<CornerCase>& info) { return std::string(info.param.name); });

}  // namespace
