// What the screen shows of the control bar under a compositing manager
// (xcompmgr) over a plain wallpaper, in the states sharing, suspended and
// paused: the red Stop square, the one banner of the state in its colour,
// light text in both fields, and the wallpaper beside the bar's lower tab
// where the picture is transparent. Screenshots come from ImageMagick's
// import, which reads the screen as composited.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "gui/BarTestSupport.h"
#include "gui/WtlFancyGui.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using sswtl::WtlFancyGui;

constexpr std::uint32_t kRoot = 0x4080C0;
constexpr std::uint32_t kStopRed = 0xD02020;
constexpr std::uint32_t kTab = 0xF0F0F0;

struct Screen {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  long long At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return -1;
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return (rgb[at] << 16) | (rgb[at + 1] << 8) | rgb[at + 2];
  }
};

bool Near(long long got, std::uint32_t want) {
  if (got < 0) return false;
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 6) return false;
  }
  return true;
}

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

class WtlFancyGuiScreenshotTest : public xtest::XServerTest, public ::testing::WithParamInterface<StateCase> {
 protected:
  static testsupport::XvfbServer::Options Composited() {
    testsupport::XvfbServer::Options options;
    options.width = 1600;
    options.height = 900;
    options.compositor = true;
    return options;
  }
  WtlFancyGuiScreenshotTest() : XServerTest(Composited()) {}

  void SetUp() override {
    XServerTest::SetUp();
    wallpaper_ = std::make_unique<testsupport::XTestClient>(server_.display());
    ASSERT_TRUE(wallpaper_->SetRootWallpaper(kRoot));
    gui_.area = std::make_pair(IGUI::ALL_MONITORS, 0);
    bar_ = sswtl::MakeWtlFancyGui(bartest::MakeServices(gui_, controller_, titles_), 0, clock_.Factory());
    ASSERT_NE(bar_, nullptr);
  }
  void TearDown() override {
    bar_.reset();
    wallpaper_.reset();
    XServerTest::TearDown();
  }

  bool Grab(Screen& screen) {
    const std::string ppm = dir_.path() + "/screen.ppm";
    if (server_.Run({"import", "-window", "root", "-depth", "8", ppm}) != 0) return false;
    std::ifstream in(ppm, std::ios::binary);
    auto field = [&in]() {
      std::string token;
      while (in >> token && token[0] == '#') std::getline(in, token);
      return token;
    };
    const std::string magic = field();
    screen.width = std::atoi(field().c_str());
    screen.height = std::atoi(field().c_str());
    const int maxval = std::atoi(field().c_str());
    in.get();
    if (magic != "P6" || maxval != 255 || screen.width <= 0 || screen.height <= 0) return false;
    screen.rgb.resize(static_cast<std::size_t>(screen.width) * screen.height * 3);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(screen.rgb.data()), screen.rgb.size()));
  }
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
  fancytest::FakeClock clock_;
  std::shared_ptr<bartest::Calls> calls_ = std::make_shared<bartest::Calls>();
  bartest::FakeGui gui_{calls_};
  std::shared_ptr<bartest::FakeController> controller_ = std::make_shared<bartest::FakeController>(calls_);
  std::shared_ptr<bartest::FixedTitles> titles_ = std::make_shared<bartest::FixedTitles>();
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
    if (!Near(screen.At(x + 29, y + 18), kStopRed)) missing += " stop";
    if (!Near(screen.At(x + 57, y + 50), GetParam().banner)) missing += " banner";
    if (!HasLightPixel(screen, plat::Rect{x + 91 + 12, y + 6, x + 91 + 170, y + 34})) missing += " sharing-text";
    if (!HasLightPixel(screen, plat::Rect{x + 269 + 12, y + 6, x + 269 + 170, y + 34})) missing += " controller-text";
    if (!Near(screen.At(x + 200, y + 67), kTab)) missing += " tab";
    if (!Near(screen.At(x + 10, y + 67), kRoot)) missing += " beside-tab";
    if (missing.empty()) break;
  }
  EXPECT_EQ(missing, "");
}

INSTANTIATE_TEST_SUITE_P(States, WtlFancyGuiScreenshotTest,
                         ::testing::Values(StateCase{"Sharing", 1, 0x2E9E3E}, StateCase{"Suspended", 3, 0x3060C0},
                                           StateCase{"Paused", 4, 0xC03030}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
