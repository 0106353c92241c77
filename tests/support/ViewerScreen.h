#pragma once
// What a viewer program shows on its own private X server: the screen's
// root window searched for a picture the viewer was sent, at the colours
// of the viewer's level and within a JPEG tolerance where it takes JPEG.
// A viewer's window may sit anywhere on its display (below a menu bar,
// say), so the picture is looked for at every offset. Header-only; the
// including test links Xlib. Used from one thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

// Each component's maximum in a viewer's format at a colour level: 0, 1
// and 2 are 8, 64 and 256 colours, 3 is 16 bits a pixel; -1 full colour.
inline std::array<int, 3> LevelMaxima(int level) {
  switch (level) {
    case 0:
      return {1, 1, 1};
    case 1:
      return {3, 3, 3};
    case 2:
      return {7, 7, 3};
    case 3:
      return {31, 63, 31};
    default:
      return {255, 255, 255};
  }
}

// Channel c (0 red, 1 green, 2 blue) of a 0xRRGGBB source pixel, reduced
// to the level's bits and widened again, as a viewer at that level shows it.
inline int LevelColour(std::uint32_t source, int c, int level) {
  const int max = LevelMaxima(level)[c], value = int(source >> (16 - 8 * c)) & 0xFF;
  return (value * max + 127) / 255 * 255 / max;
}

// How a viewer shows what it is sent.
struct ViewerLook {
  int level = -1;     // as LevelMaxima
  bool jpeg = false;  // lossy: within a tolerance, not pixel for pixel
  // A lossy picture's worst difference away from block edges (JPEG's
  // ringing reaches further at lower qualities).
  int lossyWorst = 48;
};

// What a viewer should show: a picture of sourceW x sourceH, in an area of
// shownW x shownH (a viewer that scales a picture to its window). ignored,
// when given, holds sourceW x sourceH flags of source pixels that may show
// anything (where other windows covered the shared screen).
struct View {
  std::uint32_t (*picture)(int, int);
  int sourceW, sourceH, shownW, shownH;
  const std::vector<bool>* ignored = nullptr;
};

// Whether a picture's pixel lies within a few pixels of a block edge (a
// change of its blue), where JPEG and scaling blur most.
inline bool NearEdge(const View& view, int sx, int sy) {
  const std::uint32_t b = view.picture(sx, sy) & 0xFF;
  for (int dy = -3; dy <= 3; dy += 6)
    for (int dx = -3; dx <= 3; dx += 6)
      if ((view.picture(std::max(sx + dx, 0), std::max(sy + dy, 0)) & 0xFF) != b) return true;
  return false;
}

// Whether the root window of display (screenW x screenH) shows the view
// somewhere: an exact viewer each pixel at its level's colour (one step
// either way: viewers widen with or without rounding), a lossy one (JPEG
// or scaled) within a mean difference of 6 and look.lossyWorst at worst
// away from the picture's block edges. *why tells what the last place tried showed;
// *foundX, *foundY get where the picture's corner lies.
inline bool RootShowsSomewhere(Display* display, int screenW, int screenH, const View& view, const ViewerLook& look,
                               std::string* why, int* foundX = nullptr, int* foundY = nullptr) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(screenW), unsigned(screenH),
                            AllPlanes, ZPixmap);
  if (!image) {
    *why = "no image";
    return false;
  }
  const int width = view.shownW, height = view.shownH;
  const bool lossy = look.jpeg || view.shownW != view.sourceW;
  const int exactTolerance = look.level >= 0 ? 1 : 0;
  auto ignored = [&](int x, int y) {
    return view.ignored != nullptr &&
           (*view.ignored)[std::size_t(y * view.sourceH / height) * view.sourceW + x * view.sourceW / width];
  };
  // The worst colour's difference; sum adds the three.
  auto diff = [&](int x, int y, int ox, int oy, double* sum = nullptr) {
    const std::uint32_t shown = XGetPixel(image, ox + x, oy + y) & 0xFFFFFF,
                        source = view.picture(x * view.sourceW / width, y * view.sourceH / height);
    int worst = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const int d = std::abs(int(shown >> (16 - 8 * ch) & 0xFF) - LevelColour(source, ch, look.level));
      worst = std::max(worst, d);
      if (sum) *sum += d;
    }
    return worst;
  };
  // Probes away from the picture's block edges (and from what may show
  // anything) find the offset.
  const int probe = lossy ? 24 : exactTolerance;
  std::vector<std::array<int, 2>> probes;
  for (const std::array<int, 2>& p : std::vector<std::array<int, 2>>{{20, 20},
                                                                     {width / 2 + 20, height / 2 - 20},
                                                                     {width - 20, height - 20},
                                                                     {60, height - 20}})
    if (!ignored(p[0], p[1]) && !(lossy && NearEdge(view, p[0] * view.sourceW / width, p[1] * view.sourceH / height)))
      probes.push_back(p);
  bool found = false;
  *why = "picture not found";
  for (int oy = 0; oy + height <= screenH && !found; ++oy)
    for (int ox = 0; ox + width <= screenW && !found; ++ox) {
      bool candidate = true;
      for (const auto& p : probes) candidate = candidate && diff(p[0], p[1], ox, oy) <= probe;
      if (!candidate) continue;
      double total = 0;
      int worst = 0, bad = 0;
      long compared = 0;
      // A place fails at its first pixel beyond the bounds: smooth pictures
      // let many places near the right one pass the probes.
      bool within = true;
      for (int y = 0; y < height && within; ++y)
        for (int x = 0; x < width && within; ++x) {
          if (ignored(x, y)) continue;
          ++compared;
          const int d = diff(x, y, ox, oy, &total);
          if (!(lossy && NearEdge(view, x * view.sourceW / width, y * view.sourceH / height)))
            worst = std::max(worst, d);
          if (d > exactTolerance) ++bad;
          within = lossy ? worst <= look.lossyWorst : bad == 0;
        }
      const double mean = compared == 0 ? 0 : total / (compared * 3.0);
      found = within && compared > 0 && (!lossy || mean < 6.0);
      if (found && foundX) *foundX = ox;
      if (found && foundY) *foundY = oy;
      *why = "at " + std::to_string(ox) + "," + std::to_string(oy) + ": " + std::to_string(bad) +
             " pixels differ (of " + std::to_string(compared) + " compared before the first beyond the bounds)," +
             " the worst by " + std::to_string(worst) + ", the mean by " + std::to_string(mean);
    }
  XDestroyImage(image);
  return found;
}

}  // namespace testsupport
