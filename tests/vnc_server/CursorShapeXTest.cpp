// The cursor a viewer draws against the one the sharer sees: Debian's
// Adwaita arrow (a soft shadow around it) set on a private Xvfb's root,
// read back through XFixes, made into the viewers' cursor shape, and drawn
// as a viewer draws a cursor of that pseudo-encoding (a pixel where its
// mask bit is set, the screen elsewhere) over white and over black. Each
// pixel must lie within half the range of the X picture blended over the
// same screen: partial transparency cannot be sent, but a shadow must not
// become a dark blot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/CursorSource.h"
#include "support/BoundedWait.h"
#include "support/XvfbServer.h"
#include "vnc_server/CursorShape.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace {

using testsupport::Eventually;
using testsupport::XvfbServer;

constexpr const char* kThemeArrow = "/usr/share/icons/Adwaita/cursors/left_ptr";

// One channel (0 blue, 1 green, 2 red) of a premultiplied 0xAARRGGBB pixel
// blended over a grey screen of that value.
int Blended(std::uint32_t argb, int channel, int screen) {
  const int alpha = static_cast<int>(argb >> 24);
  const int colour = static_cast<int>((argb >> (8 * channel)) & 0xFF);
  return colour + (screen * (255 - alpha) + 127) / 255;
}

bool Visible(const std::vector<std::uint8_t>& shape, int width, int height, int x, int y) {
  const std::size_t maskRow = std::size_t(width + 7) / 8;
  const std::uint8_t* mask = shape.data() + std::size_t(width) * height * 4;
  return (mask[std::size_t(y) * maskRow + x / 8] >> (7 - x % 8)) & 1;
}

// The same channel as a viewer draws the shape over that screen.
int Drawn(const std::vector<std::uint8_t>& shape, int width, int height, int x, int y, int channel, int screen) {
  if (!Visible(shape, width, height, x, y)) return screen;
  return shape[(std::size_t(y) * width + x) * 4 + std::size_t(channel)];
}

TEST(CursorShapeXTest, ATransparentShadowIsNotDrawnAsADarkBlot) {
  XvfbServer::Options options;
  options.width = 320;
  options.height = 240;
  XvfbServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  Display* other = XOpenDisplay(server.display().c_str());
  ASSERT_NE(other, nullptr);
  XcursorImage* theme = XcursorFilenameLoadImage(kThemeArrow, 24);
  ASSERT_NE(theme, nullptr) << kThemeArrow << " (adwaita-icon-theme)";
  const ::Cursor arrow = XcursorImageLoadCursor(other, theme);
  XcursorImageDestroy(theme);
  XDefineCursor(other, DefaultRootWindow(other), arrow);
  XSync(other, False);

  std::unique_ptr<plat::CursorSource> source = plat::CursorSource::Open(server.display());
  ASSERT_NE(source, nullptr);
  plat::CursorImage image;
  ASSERT_TRUE(Eventually([&] { return source->Cursor(image) && image.width == 24 && image.height == 24; }))
      << "the server shows the theme's arrow";
  int shadow = 0;
  for (std::uint32_t pixel : image.pixels) shadow += (pixel >> 24) > 0 && (pixel >> 24) < 0x80;
  ASSERT_GT(shadow, 20) << "the arrow has a soft shadow";

  std::vector<std::uint8_t> mask, colour;
  CursorBits bits;
  CursorBitsOfImage(image, mask, colour, bits);
  std::vector<std::uint8_t> shape;
  ASSERT_TRUE(BuildCursorShape(bits, shape));
  int worst = 0, visible = 0;
  std::string where;
  for (int screen : {255, 0}) {
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const std::uint32_t pixel = image.pixels[std::size_t(y) * image.width + x];
        visible += screen == 255 && Visible(shape, image.width, image.height, x, y);
        for (int channel = 0; channel < 3; ++channel) {
          const int error = std::abs(Drawn(shape, image.width, image.height, x, y, channel, screen) -
                                     Blended(pixel, channel, screen));
          if (error > worst) {
            worst = error;
            where = std::to_string(x) + "," + std::to_string(y) + " over " + std::to_string(screen);
          }
        }
      }
    }
  }
  EXPECT_LE(worst, 128) << "at " << where;
  EXPECT_GT(visible, 100) << "the arrow itself is drawn";
  XFreeCursor(other, arrow);
  XCloseDisplay(other);
}

}  // namespace
