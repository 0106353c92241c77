// What the screen shows of the control bar under a compositing manager
// (xcompmgr) over a plain wallpaper, in the states sharing, suspended and
// paused: the red Stop square, the one banner of the state in its colour,
// light text in both fields, the dark face down to the collapsed bar's
// lower edge, and the wallpaper at its rounded corners where the picture is
// transparent. Screenshots come from ImageMagick's
// import, which reads the screen as composited.

#include <gtest/gtest.h>

#include <ostream>


#include "gui/BarTestSupport.h"
#include "gui/WtlFancyGui.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using sswtl::WtlFancyGui;

constexpr std::uint32_t kRoot = 0x4080C0;
constexpr std::uint32_t kStopRed = 0xD02020;
constexpr std::uint32_t kFace = 0x202020;

using Screen = testsupport::RootScreenshot;
using testsupport::NearRgb;

bool Light(long long got) {
  if (got < 0) return false;
  for (int shift : {0, 8, 16}) {
    if (((got >> shift) & 0xFF) < 0xB0) return false;
  }
  return true;
}

struct StateCase {
  const char* name;
  int state;
  std::uint32_t banner;
};
// Case names in test output, not byte dumps.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class WtlFancyGuiScreenshotTest : public xtest::XServerTest, public ::testing::WithParamInterface<StateCase> {
 protected:
  WtlFancyGuiScreenshotTest() : XServerTest(xtest::WithCompositor(1600, 900)) {}

  void SetUp() override {
    XServerTest::SetUp();
    wallpaper_ = std::make_unique<testsupport::XTestClient>(server_.display());
    ASSERT_TRUE(wallpaper_->SetRootWallpaper(kRoot));
    gui_.area = std::make_pair(IGUI::ALL_MONITORS, 0);
    bar_ = s_.MakeBar();
    ASSERT_NE(bar_, nullptr);
  }
  void TearDown() override {
    bar_.reset();
    wallpaper_.reset();
    XServerTest::TearDown();
  }

  bool Grab(Screen& screen) { return testsupport::GrabRoot(server_, dir_.path() + "/screen.ppm", screen); }
  // Whether some pixel of the rectangle is light (text on a dark field).
  static bool HasLightPixel(const Screen& screen, plat::Rect r) {
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        if (Light(screen.At(x, y))) return true;
      }
    }
    return false;
  }

  testsupport::TempDir dir_;
  bartest::StandIns s_;
  std::shared_ptr<bartest::Calls>& calls_ = s_.calls;
  bartest::FakeGui& gui_ = s_.gui;
  std::shared_ptr<bartest::FakeController>& controller_ = s_.controller;
  std::shared_ptr<bartest::FixedTitles>& titles_ = s_.titles;
  std::unique_ptr<testsupport::XTestClient> wallpaper_;
  std::unique_ptr<WtlFancyGui> bar_;
};

TEST_P(WtlFancyGuiScreenshotTest, NamedPointsShowStopBannerTextsAndTheWallpaper) {
  plat::ui::Message state;
  state.id = WtlFancyGui::kMsgSetState;
  state.wparam = static_cast<std::uintptr_t>(GetParam().state);
  plat::ui::Send(bar_->window(), std::move(state));
  const plat::Rect bar = plat::ui::WindowRect(bar_->window());
  const int x = bar.left;
  const int y = bar.top;

  // The compositor paints in its own time: screenshots until every point
  // shows what it should (the bound only ends a hung test).
  Screen screen;
  std::string missing = "no screenshot";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    xtest::RunUntil([] { return false; }, 100ms);
    if (!Grab(screen)) continue;
    missing.clear();
    if (!NearRgb(screen.At(x + 29, y + 18), kStopRed)) missing += " stop";
    if (!NearRgb(screen.At(x + 57, y + 50), GetParam().banner)) missing += " banner";
    if (!HasLightPixel(screen, plat::Rect{x + 91 + 12, y + 6, x + 91 + 170, y + 34})) missing += " sharing-text";
    if (!HasLightPixel(screen, plat::Rect{x + 269 + 12, y + 6, x + 269 + 170, y + 34})) missing += " controller-text";
    if (!NearRgb(screen.At(x + 200, y + 67), kFace)) missing += " face";
    if (!NearRgb(screen.At(x + 1, y + 69), kRoot)) missing += " corner";
    if (missing.empty()) break;
  }
  EXPECT_EQ(missing, "");
}

INSTANTIATE_TEST_SUITE_P(States, WtlFancyGuiScreenshotTest,
                         ::testing::Values(StateCase{"Sharing", 1, 0x2E9E3E}, StateCase{"Suspended", 3, 0x3060C0},
                                           StateCase{"Paused", 4, 0xC03030}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
