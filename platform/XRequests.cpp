/*
 * Wraps two Xlib queries, each filling the locals that Xlib demands and passing on just the values
 * callers want.
 */
#include "platform/XRequests.h"

#include <X11/Xlib.h>

namespace plat::x11 {

bool Geometry(_XDisplay* display, std::uint64_t window, Rect& place, unsigned& border) {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return false;
  // The Rect gets edges, not a size: x 10 and width 200 give 210. For a negative x the unsigned
  // sum wraps and the cast brings it back, so -10 and 200 give 190.
  place = Rect{x, y, static_cast<std::int32_t>(x + width), static_cast<std::int32_t>(y + height)};
  return true;
}

bool RootPointer(_XDisplay* display, Point& out) {
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int winX = 0;
  int winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return false;
  }
  out = Point{rootX, rootY};
  return true;
}

}  // namespace plat::x11
