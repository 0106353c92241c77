#include "platform/XRequests.h"

#include <X11/Xlib.h>

namespace plat::x11 {

std::vector<unsigned long> Property32(_XDisplay* display, std::uint64_t window, unsigned long property,
                                      unsigned long type, long most) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &actualType, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32 && actualType == type) {
    // Xlib hands 32-bit items over as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

bool Geometry(_XDisplay* display, std::uint64_t window, Rect& place, unsigned& border) {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return false;
  place = Rect{x, y, static_cast<std::int32_t>(x + width), static_cast<std::int32_t>(y + height)};
  return true;
}

}  // namespace plat::x11
