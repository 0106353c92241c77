#include <gtest/gtest.h>

#include "platform/Window.h"
#include "support/XTestSupport.h"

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

}  // namespace
