#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "platform/Window.h"
#include "platform/XConnection.h"
#include "support/HangLimit.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace plat::ui;
using xtest::Hex;
using xtest::RunUntil;

class Clicks : public WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    if (m.id == kMsgLButtonUp) ++clicks;
    return std::nullopt;
  }
  int clicks = 0;
};

// 90 x 30: an opaque red third, a half-transparent blue third, a
// transparent third.
Image ThreeThirds() {
  Image image(90, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 90; ++x) image.At(x, y) = x < 30 ? 0xFFFF0000 : x < 60 ? Premultiply(0x800000FF) : 0;
  }
  return image;
}

WindowSpec Layered() {
  WindowSpec spec;
  spec.className = "Norv bar";
  spec.style = kStylePopup | kStyleLayered | kStyleTopmost;
  spec.rect = Rect{0, 0, 10, 10};
  return spec;
}

class PresentTest : public xtest::XServerTest {};

TEST_F(PresentTest, ThePresentedPartIsWhatTheWindowShows) {
  Clicks c;
  const WindowId w = Create(Layered(), &c);
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(LastPresented(w));
  Image big(200, 100, 0xFF00FF00);
  big.At(20, 10) = 0x80400000;
  PresentArgb(w, big, Point{300, 200}, Size{50, 40}, Point{20, 10});
  Show(w, ShowCmd::ShowNoActivate);
  const auto shown = LastPresented(w);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 50);
  EXPECT_EQ(shown->height, 40);
  EXPECT_EQ(shown->At(0, 0), 0x80400000u);
  EXPECT_EQ(shown->At(1, 0), 0xFF00FF00u);
  ASSERT_TRUE(RunUntil([&] { return WindowRect(w) == Rect{300, 200, 350, 240}; }));
  // Past the picture's edge only what exists is shown.
  PresentArgb(w, big, Point{0, 0}, Size{500, 500}, Point{150, 80});
  EXPECT_EQ(LastPresented(w)->width, 50);
  EXPECT_EQ(LastPresented(w)->height, 20);
  Destroy(w);
}

TEST_F(PresentTest, ClicksOnTransparentPixelsGoThrough) {
  Clicks c;
  const WindowId w = Create(Layered(), &c);
  const Image image = ThreeThirds();
  PresentArgb(w, image, Point{100, 100}, Size{90, 30});
  SetInputShape(w, OpaqueRegion(image));
  Show(w, ShowCmd::ShowNoActivate);
  ASSERT_TRUE(RunUntil([&] { return IsVisible(w); }));
  const Region region = OpaqueRegion(image);
  ASSERT_EQ(region.size(), 1u);
  EXPECT_EQ(region[0], (Rect{0, 0, 60, 30}));
  Tool({"xdotool", "mousemove", "175", "115", "click", "1"});  // transparent third
  Tool({"xdotool", "mousemove", "115", "115", "click", "1"});  // opaque third
  ASSERT_TRUE(RunUntil([&] { return c.clicks >= 1; }));
  // The marker click lands after the first: had that one reached the window
  // there would be two.
  Tool({"xdotool", "mousemove", "145", "115", "click", "1"});
  ASSERT_TRUE(RunUntil([&] { return c.clicks >= 2; }));
  EXPECT_EQ(c.clicks, 2);
  Destroy(w);
}

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// Within 3 of the expected channels: the compositor rounds its blending.
bool Near(const Rgb& seen, const Rgb& expected) {
  return std::abs(seen.r - expected.r) <= 3 && std::abs(seen.g - expected.g) <= 3 && std::abs(seen.b - expected.b) <= 3;
}

std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << c.r << "," << c.g << "," << c.b; }

class ScreenshotTest : public xtest::XServerTest {
 protected:
  ScreenshotTest() : XServerTest(xtest::WithCompositor()) {}

  // One pixel of the screen as a person sees it, through ImageMagick's
  // capture of the root window ("0,0: (r,g,b)  #RRGGBB  ...").
  Rgb ScreenPixel(int x, int y) {
    const std::string text = Tool({"import", "-window", "root", "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    const auto hash = text.find('#', text.find('\n'));
    Rgb c;
    if (hash == std::string::npos || text.size() < hash + 7) return c;
    const unsigned long v = std::stoul(text.substr(hash + 1, 6), nullptr, 16);
    c.r = static_cast<int>((v >> 16) & 0xFF);
    c.g = static_cast<int>((v >> 8) & 0xFF);
    c.b = static_cast<int>(v & 0xFF);
    return c;
  }
};

// Under a compositing manager over a green root the presented picture is
// blended as a person sees it: red where opaque, blue half over green, the
// root itself where transparent.
TEST_F(ScreenshotTest, AlphaIsBlendedOverTheRoot) {
  // xsetroot paints the root but leaves no picture a compositor can read,
  // so the root gets a green wallpaper pixmap as setters of wallpapers do.
  testsupport::XTestClient wallpaper(server_.display());
  ASSERT_TRUE(wallpaper.SetRootWallpaper(0x00FF00));
  const Rgb red{255, 0, 0}, blueOverGreen{0, 127, 128}, green{0, 255, 0};
  Rgb opaque, half, clear;
  Clicks c;
  const WindowId w = Create(Layered(), &c);
  ASSERT_NE(w, 0u);
  PresentArgb(w, ThreeThirds(), Point{100, 100}, Size{90, 30});
  Show(w, ShowCmd::ShowNoActivate);
  // Shown once the compositor has painted it; a wrong blend never shows.
  EXPECT_TRUE(RunUntil(
      [&] {
        opaque = ScreenPixel(115, 115);
        half = ScreenPixel(145, 115);
        clear = ScreenPixel(175, 115);
        return Near(opaque, red) && Near(half, blueOverGreen) && Near(clear, green);
      },
      testsupport::kHangLimit))
      << opaque << " / " << half << " / " << clear;
  Destroy(w);
}

}  // namespace
