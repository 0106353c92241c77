// What the screen shows of a test bar under a compositing manager (xcompmgr)
// over a plain wallpaper: the background's colour, the wallpaper through
// transparent pixels, a button's hover picture under the real pointer and
// the highlighted row of an open list. Screenshots come from ImageMagick's
// import, which reads the screen as composited (xwd reads a window's own
// pixels, where transparent ones are black).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "gui/fancygui/Button.h"
#include "gui/fancygui/DropDownList.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "gui/fancygui/TestBar.h"
#include "gui/fancygui/TestDropdown.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using fancytest::TestBar;
using fancytest::TestDropdown;

constexpr std::uint32_t kRoot = 0x4080C0;
constexpr std::uint32_t kBarFill = 0x202020;
constexpr std::uint32_t kStopHover = 0x5A5A5A;
constexpr int kStopX = 9;
constexpr int kFieldX = 269;



class FancyGuiScreenshotTest : public xtest::XServerTest {
 protected:
  FancyGuiScreenshotTest() : XServerTest(xtest::WithCompositor(1600, 900)) {}

  void SetUp() override {
    XServerTest::SetUp();
    wallpaper_ = std::make_unique<testsupport::XTestClient>(server_.display());
    ASSERT_TRUE(wallpaper_->SetRootWallpaper(kRoot));
    bar_ = std::make_unique<TestBar>(clock_.Factory(), [this](TestBar& bar, auto& children) {
      children.push_back(std::make_shared<WTL::FancyGui::Button>(&bar, 185, 184, 183, 185, kStopX, 0,
                                                                 fancytest::kShownList));
      dropdown_ = std::make_shared<TestDropdown>(&bar, kFieldX, 0, fancytest::kMousePicture, 176,
                                                 std::vector<TestDropdown::Row>{{1, "Nobody"}, {2, "Someone"}},
                                                 fancytest::kShownList);
      children.push_back(dropdown_);
    });
    ASSERT_NE(bar_->Create(), 0u);
    bar_->SetState(0);
    bar_->SetState(1);
    x_ = bar_->GetPosition().x;
  }
  void TearDown() override {
    dropdown_.reset();
    bar_.reset();
    XServerTest::TearDown();
  }

  // The screen's pixel as 0xRRGGBB; -1 when no screenshot was had.
  long long Pixel(int x, int y) {
    testsupport::RootScreenshot screen;
    if (!testsupport::GrabRoot(server_, dir_.path() + "/screen.ppm", screen)) return -1;
    return screen.At(x, y);
  }
  static bool Near(long long got, std::uint32_t want) { return testsupport::NearRgb(got, want); }
  // The compositor paints in its own time: waits until the point shows the
  // colour (a bound only ends a hung test).
  ::testing::AssertionResult Shows(int x, int y, std::uint32_t want) {
    long long got = -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      got = Pixel(x, y);
      if (Near(got, want)) return ::testing::AssertionSuccess();
      xtest::RunUntil([] { return false; }, 100ms);
    }
    char text[64];
    std::snprintf(text, sizeof text, "at %d,%d: %06llx, not %06x", x, y, got, want);
    return ::testing::AssertionFailure() << text;
  }
  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(server_.Run(args), 0);
  }

  testsupport::TempDir dir_;
  fancytest::FakeClock clock_;
  std::unique_ptr<testsupport::XTestClient> wallpaper_;
  std::unique_ptr<TestBar> bar_;
  std::shared_ptr<TestDropdown> dropdown_;
  int x_ = 0;
};

TEST_F(FancyGuiScreenshotTest, NamedPointsShowBarRootHoverAndHighlightedRow) {
  EXPECT_TRUE(Shows(x_ + 200, 30, kBarFill));
  // The bar's rounded top-left corner is fully transparent.
  EXPECT_TRUE(Shows(x_ + 1, 1, kRoot));

  Xdotool({"mousemove", std::to_string(x_ + kStopX + 20), "18"});
  ASSERT_TRUE(xtest::RunUntil([&] { return bar_->Hovered() != nullptr; }));
  EXPECT_TRUE(Shows(x_ + kStopX + 4, 18, kStopHover));

  Xdotool({"mousemove", std::to_string(x_ + kFieldX + 20), "20", "click", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return dropdown_->list && dropdown_->list->IsAlive(); }));
  const auto list = dropdown_->list;
  const plat::Rect where = plat::ui::WindowRect(list->window());
  Xdotool({"mousemove", std::to_string(where.left + 30), std::to_string(where.top + 14)});
  ASSERT_TRUE(xtest::RunUntil([&] { return list->currentKey == 1 && list->currentItem; }));
  EXPECT_TRUE(Shows(where.left + 1, where.top + 10, list->highlightColor));
  EXPECT_TRUE(Shows(where.left + 1, where.top + 3, list->backgroundColor));
}

}  // namespace
