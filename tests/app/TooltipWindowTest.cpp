#include <gtest/gtest.h>

#include "app/EnvironmentFunctions.h"
#include "platform/Tooltip.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;
using xtest::Hex;
using xtest::RunUntil;

using Quiet = xtest::QuietHandler;

class TooltipWindowTest : public xtest::XServerTest {};

// The tip appears while the pointer rests on the tool, at most 120 pixels
// of text wide, and goes when the pointer leaves.
TEST_F(TooltipWindowTest, ShowsWhileThePointerRestsOnTheTool) {
  Quiet q;
  WindowSpec spec;
  spec.className = "Norv test";
  spec.rect = Rect{100, 100, 300, 200};
  spec.style = kStylePopup | kStyleVisible;
  const WindowId tool = Create(spec, &q);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(tool); }));
  EXPECT_FALSE(CreateTooltipWindow(0, 0, "text"));
  EXPECT_FALSE(CreateTooltipWindow(0, tool, ""));

  Tooltip tip(0, tool, "Share the whole desktop, or one application's windows, with everybody in the meeting", 120);
  ASSERT_TRUE(tip.ok());
  EXPECT_FALSE(IsVisible(tip.window()));
  Tool({"xdotool", "mousemove", "150", "150"});
  ASSERT_TRUE(RunUntil([&] { return IsVisible(tip.window()); }));
  const Rect r = WindowRect(tip.window());
  EXPECT_LE(r.Width(), 120 + 12);
  EXPECT_GT(r.Height(), 30);  // wrapped onto several lines
  Tool({"xdotool", "mousemove", "600", "600"});
  ASSERT_TRUE(RunUntil([&] { return !IsVisible(tip.window()); }));

  EXPECT_TRUE(CreateTooltipWindow(0, tool, "Stop sharing"));
  Destroy(tool);
}

}  // namespace
