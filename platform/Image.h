#pragma once
// A picture in memory as the desktop layer draws and presents it: 32-bit
// pixels 0xAARRGGBB with premultiplied alpha (cairo's ARGB32), rows top to
// bottom, no padding between rows.

#include <cstdint>
#include <vector>

namespace plat::ui {

struct Image {
  Image() = default;
  Image(int w, int h, std::uint32_t fill = 0)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}

  std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  std::uint32_t& At(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool Empty() const { return width <= 0 || height <= 0; }

  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Straight (not premultiplied) colour channels of a premultiplied pixel,
// rounded to the nearest value.
std::uint32_t Unpremultiply(std::uint32_t argb);
// The premultiplied form of a straight 0xAARRGGBB colour.
std::uint32_t Premultiply(std::uint32_t argb);
// Porter-Duff "over": premultiplied top over premultiplied bottom.
std::uint32_t Over(std::uint32_t top, std::uint32_t bottom);

}  // namespace plat::ui
