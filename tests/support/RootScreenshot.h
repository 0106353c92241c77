#pragma once
// The screen of a private Xvfb as a compositing manager shows it, read with
// ImageMagick's import (xwd would read a window's own pixels, where
// transparent ones are black), and a colour comparison with a tolerance for
// the compositor's rounding.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/XvfbServer.h"

namespace testsupport {

struct RootScreenshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows top down

  // 0xRRGGBB; -1 outside the picture.
  long long At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return -1;
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return (rgb[at] << 16) | (rgb[at + 1] << 8) | rgb[at + 2];
  }
};

// The whole screen (that X screen of the display), through a PPM file at
// ppmPath; false when none was had.
inline bool GrabRoot(XvfbServer& server, const std::string& ppmPath, RootScreenshot& out, int screen = 0) {
  std::vector<std::string> argv{"import", "-window", "root", "-depth", "8", ppmPath};
  if (screen != 0) argv.insert(argv.begin() + 1, {"-display", server.display() + "." + std::to_string(screen)});
  if (server.Run(argv) != 0) return false;
  std::ifstream in(ppmPath, std::ios::binary);
  // The header's fields, past comment lines.
  auto field = [&in]() {
    std::string token;
    while (in >> token && token[0] == '#') std::getline(in, token);
    return token;
  };
  const std::string magic = field();
  out.width = std::atoi(field().c_str());
  out.height = std::atoi(field().c_str());
  const int maxval = std::atoi(field().c_str());
  in.get();
  if (magic != "P6" || maxval != 255 || out.width <= 0 || out.height <= 0) return false;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out.rgb.data()), static_cast<std::streamsize>(out.rgb.size())));
}

// Each channel within tolerance; never for -1.
inline bool NearRgb(long long got, std::uint32_t want, int tolerance = 6) {
  if (got < 0) return false;
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 0xFF);
    const int b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

}  // namespace testsupport
