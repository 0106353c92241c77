/*
 * Converts window outlines between region data and rectangle lists, and asks the X server and the
 * window manager for shapes, frameless windows and drags. RegionFromData and RegionToData touch no
 * display and agree on one layout: header size, type, count, byte length and bounds, then 16 bytes
 * for each rectangle. The window functions work on the display ThreadDisplay gives and do nothing
 * when there is none or the window is 0.
 */
#include "platform/Shape.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {
namespace {

constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kRectangles = 1;
constexpr std::size_t kRectSize = 16;

std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(U32(p)); }

void Put(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Low byte first whatever the machine's byte order, matching U32; a negative coordinate survives
  // as two's complement, -1 as four 0xFF bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<Region> RegionFromData(const std::uint8_t* data, std::size_t size) {
  if (!data || size < kHeaderSize) return std::nullopt;
  if (U32(data) != kHeaderSize || U32(data + 4) != kRectangles) return std::nullopt;
  const std::uint32_t count = U32(data + 8);
  // Dividing the space left avoids a product that could overflow, and it bounds the reserve below:
  // 70 bytes leave 38, room for 2 rectangles, so a count of 3 is refused.
  if (count > (size - kHeaderSize) / kRectSize) return std::nullopt;
  Region region;
  region.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = data + kHeaderSize + i * kRectSize;
    const Rect rect{I32(r), I32(r + 4), I32(r + 8), I32(r + 12)};
    // X shapes hold 16-bit coordinates; a rectangle beyond them is no outline of a window.
    if (rect.left < SHRT_MIN || rect.top < SHRT_MIN || rect.right > SHRT_MAX || rect.bottom > SHRT_MAX) {
      return std::nullopt;
    }
    // Empty rectangles are dropped, so the region can be shorter than count; an empty region is
    // still a valid result, unlike nullopt.
    if (!rect.Empty()) region.push_back(rect);
  }
  return region;
}

std::vector<std::uint8_t> RegionToData(const Region& region) {
  Rect bounds;
  bool first = true;
  for (const Rect& r : region) {
    if (first) {
      // The first rectangle sets the bounds outright; otherwise the starting value would be merged
      // in. (10,0,30,5) and (0,5,40,20) give (0,0,40,20).
      bounds = r;
      first = false;
    } else {
      bounds = Rect{std::min(bounds.left, r.left), std::min(bounds.top, r.top),
                    std::max(bounds.right, r.right), std::max(bounds.bottom, r.bottom)};
    }
  }
  std::vector<std::uint8_t> out;
  Put(out, kHeaderSize);
  Put(out, kRectangles);
  Put(out, static_cast<std::uint32_t>(region.size()));
  Put(out, static_cast<std::uint32_t>(region.size() * kRectSize));
  for (int v : {bounds.left, bounds.top, bounds.right, bounds.bottom})
    Put(out, static_cast<std::uint32_t>(v));
  for (const Rect& r : region) {
    for (int v : {r.left, r.top, r.right, r.bottom}) Put(out, static_cast<std::uint32_t>(v));
  }
  return out;
}

Region WindowShape(WindowId window) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return {};
  Region region;
  int count = 0, ordering = 0;
  XRectangle* rects =
      XShapeGetRectangles(display, static_cast<Window>(window), ShapeBounding, &count, &ordering);
  if (!rects) return region;
  for (int i = 0; i < count; ++i) {
    // The server's 16-bit position and size are added as int, so the far edge can't wrap.
    region.push_back(Rect{rects[i].x, rects[i].y, rects[i].x + rects[i].width, rects[i].y + rects[i].height});
  }
  XFree(rects);
  return region;
}

void SetUndecorated(WindowId window) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return;
  // Flags: decorations given; decorations: none.
  const long hints[5] = {2, 0, 0, 0, 0};
  const Atom atom = plat::x11::Intern(display, "_MOTIF_WM_HINTS");
  // Xlib reads format-32 data as an array of long, even where long has 64 bits; an array of 32-bit
  // integers would be misread there.
  XChangeProperty(display, static_cast<Window>(window), atom, atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(display);
}

bool BeginMoveDrag(WindowId window, Point screenPos) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, static_cast<Window>(window), &attributes)) return false;
  // An unmanaged window (override-redirect) is moved by its owner.
  if (attributes.override_redirect || plat::x11::WindowManager(display) == None) return false;
  // The manager takes the pointer only once nobody holds it.
  XUngrabPointer(display, CurrentTime);
  constexpr long kMove = 8;
  plat::x11::SendClientMessage(display, DefaultRootWindow(display), static_cast<Window>(window),
                               "_NET_WM_MOVERESIZE", {screenPos.x, screenPos.y, kMove, Button1, 1});
  XFlush(display);
  // True means the request was sent, not that the manager acted on it.
  return true;
}

}  // namespace plat::ui
