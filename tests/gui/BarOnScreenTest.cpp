// The control bar as a user meets it on the screen, with the primary monitor
// on the right: placed on that monitor, and dragged with the pointer while
// the bar's thread lags behind the moves; with and without a window manager
// and a compositing manager, checked on screenshots.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gui/BarTestSupport.h"
#include "gui/WtlFancyGui.h"
#include "platform/XConnection.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

using sswtl::WtlFancyGui;
using testsupport::NearRgb;

constexpr std::uint32_t kStopRed = 0xD02020;
constexpr std::uint32_t kRoot = 0x4080C0;
constexpr std::uint32_t kBarFace = 0x202020;
constexpr int kMonitorWidth = 1280;
// The Stop square's middle in the bar.
constexpr int kStopX = 9 + 20;
constexpr int kStopY = 18;

struct DesktopCase {
  const char* name;
  bool openbox;
  bool compositor;
};
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class BarOnScreenTest : public xtest::XServerTest, public ::testing::WithParamInterface<DesktopCase> {
 protected:
  static testsupport::XvfbServer::Options Desktop() {
    testsupport::XvfbServer::Options options;
    options.width = 2 * kMonitorWidth;
    options.height = 800;
    options.windowManager = GetParam().openbox;
    options.compositor = GetParam().compositor;
    return options;
  }
  BarOnScreenTest() : XServerTest(Desktop()) {}

  void SetUp() override {
    MakeBar();
    if (!HasFatalFailure()) ShowBar();
  }
  void MakeBar() {
    XServerTest::SetUp();
    wallpaper_ = std::make_unique<testsupport::XTestClient>(server_.display());
    ASSERT_TRUE(wallpaper_->SetRootWallpaper(kRoot));
    ASSERT_TRUE(server_.SetMonitors(Layout()));
    s_.gui.area = std::make_pair(static_cast<IGUI::SharedArea>(1), 0);
    // The primary monitor as the client finds it, not as a stand-in says.
    auto services = bartest::MakeServices(s_.gui, s_.controller, s_.titles);
    services.primaryMonitorIndex = nullptr;
    bar_ = sswtl::MakeWtlFancyGui(std::move(services), 0, s_.clock.Factory());
    ASSERT_NE(bar_, nullptr);
  }
  void ShowBar() {
    plat::ui::Message state;
    state.id = WtlFancyGui::kMsgSetState;
    state.wparam = 1;
    plat::ui::Send(bar_->window(), std::move(state));
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(bar_->window()); }));
  }
  void TearDown() override {
    bar_.reset();
    wallpaper_.reset();
    XServerTest::TearDown();
  }

  virtual std::vector<testsupport::XvfbServer::Monitor> Layout() const {
    return {{"L", 0, 0, kMonitorWidth, 800, false}, {"R", kMonitorWidth, 0, kMonitorWidth, 800, true}};
  }

  // Screenshots until the Stop square shows red at x (the compositor paints
  // in its own time; the bound only ends a hung test).
  bool StopShownAt(int x) {
    testsupport::RootScreenshot shot;
    return xtest::RunUntil([&] {
      return testsupport::GrabRoot(server_, dir_.File("bar.ppm"), shot) && NearRgb(shot.At(x, kStopY), kStopRed);
    });
  }

  // Screenshots until every point shows its colour.
  bool Shows(const std::vector<std::pair<plat::Point, std::uint32_t>>& points, int tolerance = 6) {
    testsupport::RootScreenshot shot;
    return xtest::RunUntil([&] {
      if (!testsupport::GrabRoot(server_, dir_.File("bar.ppm"), shot)) return false;
      for (const auto& [at, colour] : points) {
        if (!NearRgb(shot.At(at.x, at.y), colour, tolerance)) return false;
      }
      return true;
    });
  }

  std::unique_ptr<testsupport::XTestClient> wallpaper_;
  testsupport::TempDir dir_;
  bartest::StandIns s_;
  std::unique_ptr<WtlFancyGui> bar_;
};

TEST_P(BarOnScreenTest, HangsCentredFromTheTopOfThePrimaryMonitor) {
  const plat::Rect placed = plat::ui::WindowRect(bar_->window());
  EXPECT_EQ(placed.left, kMonitorWidth + kMonitorWidth / 2 - 498 / 2);
  EXPECT_EQ(placed.top, 0);
  EXPECT_TRUE(StopShownAt(placed.left + kStopX));
}

TEST_P(BarOnScreenTest, DraggingFollowsThePointerWhenTheBarLagsBehind) {
  const plat::Rect start = plat::ui::WindowRect(bar_->window());
  // A point of the bar's own dark face right of its fields.
  const auto shown = plat::ui::LastPresented(bar_->window());
  ASSERT_TRUE(shown);
  int grip = 0;
  for (int x = 450; x < shown->width && !grip; ++x) {
    if ((shown->At(x, 10) >> 24) == 0xFF) grip = x;
  }
  ASSERT_NE(grip, 0);
  Tool({"xdotool", "mousemove", std::to_string(start.left + grip), "10", "mousedown", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return bar_->IsDragging(); }));
  // Ten moves of 5 pixels while the bar's thread does not run: they all
  // wait for it, made while the bar had not moved yet.
  std::vector<std::string> moves{"xdotool"};
  for (int i = 0; i < 10; ++i) moves.insert(moves.end(), {"mousemove_relative", "--", "5", "0"});
  Tool(moves);
  Tool({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(xtest::RunUntil([&] { return !bar_->IsDragging(); }));
  EXPECT_EQ(bar_->GetPosition().x, start.left + 50);
  EXPECT_EQ(plat::ui::WindowRect(bar_->window()).left, start.left + 50);
  EXPECT_TRUE(StopShownAt(start.left + 50 + kStopX));
}

// Every hover change redraws the bar (its "Sharing:" text asks for the
// primary monitor each time) on the GUI thread's own connection.
TEST_P(BarOnScreenTest, RedrawsOpenNoXConnections) {
  const plat::Rect bar = plat::ui::WindowRect(bar_->window());
  const std::uint64_t opened = plat::XConnection::OpenedCount();
  const std::uint64_t composed = bar_->CompositionCount();
  // Stop, Pause, the Sharing field and the Controlled-by field, in turn.
  const int points[] = {29, 70, 180, 358};
  const std::size_t widgets[] = {0, 2, 3, 4};
  for (int i = 0; i < 12; ++i) {
    Tool({"xdotool", "mousemove", std::to_string(bar.left + points[i % 4]), "18"});
    ASSERT_TRUE(xtest::RunUntil([&] { return bar_->Hovered() == bar_->Children().at(widgets[i % 4]); })) << i;
  }
  EXPECT_GE(bar_->CompositionCount(), composed + 12);
  EXPECT_EQ(plat::XConnection::OpenedCount(), opened);
}

// Collapsed, the bar ends with its own dark edge (no light strip under it)
// and its rounded corners show the desktop, with a compositing manager or
// without one; expanded, the balloon shows whole and its tail leaves the
// Sharing field's text alone.
TEST_P(BarOnScreenTest, CollapsedAndExpandedLooksFitTheBar) {
  const plat::Rect bar = plat::ui::WindowRect(bar_->window());
  EXPECT_TRUE(Shows({{{bar.left + 200, 67}, kBarFace}, {{bar.left + 1, 69}, kRoot}, {{bar.left + 496, 69}, kRoot}}));
  const auto field = [&] {
    std::vector<std::uint32_t> pixels;
    const auto shown = plat::ui::LastPresented(bar_->window());
    for (int y = 0; shown && y < 36; ++y) {
      for (int x = 91; x < 269; ++x) pixels.push_back(shown->At(x, y));
    }
    return pixels;
  };
  const auto collapsed = field();
  plat::ui::Message expand;
  expand.id = WtlFancyGui::kMsgSetExpanded;
  expand.wparam = 1;
  plat::ui::Send(bar_->window(), std::move(expand));
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::WindowRect(bar_->window()).Height() == 120; }));
  EXPECT_EQ(field(), collapsed);
  // The balloon's lower border, 22 + 95 rows down.
  EXPECT_TRUE(Shows({{{bar.left + 65 + 150, 22 + 95}, 0x8C8C8C}, {{bar.left + 65 + 150, 22 + 80}, 0xFFFFF0}}, 40));
  // Beside the lower tab the expanded outline shows the desktop too.
  EXPECT_TRUE(Shows({{{bar.left + 10, 100}, kRoot}, {{bar.left + 490, 100}, kRoot}}));
}

// The monitor under the bar goes and the screen shrinks to the one left:
// the bar comes back with at most half of it outside, its Stop in reach.
TEST_P(BarOnScreenTest, ComesBackOntoTheScreenWhenItsMonitorGoes) {
  ASSERT_TRUE(server_.SetMonitors({{"L", 0, 0, kMonitorWidth, 800, true}}));
  // Xvfb takes the size and then refuses to shrink its one output.
  server_.Run({"xrandr", "--fb", std::to_string(kMonitorWidth) + "x800"});
  const int left = kMonitorWidth - 498 / 2;
  EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::WindowRect(bar_->window()).left == left; }))
      << plat::ui::WindowRect(bar_->window()).left;
  EXPECT_TRUE(StopShownAt(left + kStopX));
}

// The bar made and not yet shown, as while nothing is shared.
class BarFirstShownTest : public BarOnScreenTest {
 protected:
  void SetUp() override { MakeBar(); }
};

// The bar shows at once in its place, with its size and outline: whatever
// of its window shows before its picture does is black without a
// compositing manager, and a screen share takes that in too.
TEST_P(BarFirstShownTest, AppearsWithItsSizeAndOutlineAtOnce) {
  Display* watcher = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(watcher, nullptr);
  int shapeEvent = 0, shapeError = 0;
  ASSERT_TRUE(XShapeQueryExtension(watcher, &shapeEvent, &shapeError));
  const Window bar = static_cast<Window>(bar_->window());
  XSelectInput(watcher, bar, StructureNotifyMask);
  XShapeSelectInput(watcher, bar, ShapeNotifyMask);
  XSync(watcher, False);
  ShowBar();
  // The bar's thread has flushed all it did to show the bar: after this
  // round trip its events are all here.
  XSync(watcher, False);
  bool mapped = false, outlined = false, outlinedWhenMapped = false;
  std::vector<std::string> changesWhileMapped;
  while (XPending(watcher) > 0) {
    XEvent event;
    XNextEvent(watcher, &event);
    if (event.type == MapNotify) {
      mapped = true;
      outlinedWhenMapped = outlined;
    } else if (event.type == ConfigureNotify && mapped) {
      const XConfigureEvent& c = event.xconfigure;
      changesWhileMapped.push_back(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width) +
                                   "x" + std::to_string(c.height));
    } else if (event.type == shapeEvent + ShapeNotify) {
      const auto& shape = reinterpret_cast<const XShapeEvent&>(event);
      if (shape.kind == ShapeBounding && shape.shaped) outlined = true;
    }
  }
  XCloseDisplay(watcher);
  EXPECT_TRUE(mapped);
  EXPECT_TRUE(outlinedWhenMapped);
  EXPECT_EQ(changesWhileMapped, std::vector<std::string>{});
  EXPECT_TRUE(StopShownAt(plat::ui::WindowRect(bar_->window()).left + kStopX));
}

// The primary monitor below another one.
class StackedBarOnScreenTest : public BarOnScreenTest {
 protected:
  std::vector<testsupport::XvfbServer::Monitor> Layout() const override {
    return {{"T", 0, 0, kMonitorWidth, 400, false}, {"B", 0, 400, kMonitorWidth, 400, true}};
  }
};

// The bar hangs from the top of the primary monitor. The upper monitor goes
// and the primary one moves up to the top of the screen, as on a screen that
// shrinks to it: the bar goes along, rather than staying where no monitor
// shows it.
TEST_P(StackedBarOnScreenTest, FollowsThePrimaryMonitorsTopWhenItMoves) {
  const plat::Rect placed = plat::ui::WindowRect(bar_->window());
  EXPECT_EQ(placed.top, 400);
  EXPECT_EQ(placed.left, kMonitorWidth / 2 - 498 / 2);
  ASSERT_TRUE(server_.SetMonitors({{"B", 0, 0, kMonitorWidth, 400, true}}));
  EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::WindowRect(bar_->window()).top == 0; }))
      << plat::ui::WindowRect(bar_->window()).top;
  EXPECT_TRUE(StopShownAt(placed.left + kStopX));
}

const DesktopCase kDesktops[] = {
    {"Plain", false, false}, {"Openbox", true, false}, {"Composited", false, true}};
std::string DesktopName(const ::testing::TestParamInfo<DesktopCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Desktops, BarOnScreenTest, ::testing::ValuesIn(kDesktops), DesktopName);
INSTANTIATE_TEST_SUITE_P(Desktops, BarFirstShownTest, ::testing::ValuesIn(kDesktops), DesktopName);
INSTANTIATE_TEST_SUITE_P(Desktops, StackedBarOnScreenTest, ::testing::ValuesIn(kDesktops), DesktopName);

}  // namespace
