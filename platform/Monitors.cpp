/*
 * Lists the monitors with their full and usable areas, and finds the one that holds a point or
 * lies nearest to it. The list is asked for anew on each call, so no state is kept between calls.
 * Without a display it is empty, and the lookup then returns a default Monitor.
 */
#include <X11/Xlib.h>

#include <algorithm>
#include <climits>

#include "platform/ScreenSource.h"
#include "platform/Window.h"
#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {
namespace {

// Rectangles that don't meet give right below left or bottom below top, so callers test Empty()
// before using the result.
Rect Intersection(const Rect& a, const Rect& b) {
  return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

long long DistanceSquared(const Rect& r, Point p) {
  // Right and bottom lie outside the rectangle: with right at 1920, x 1919 is at distance 0 and x
  // 1920 at 1.
  const long long dx = p.x < r.left ? r.left - p.x : p.x >= r.right ? p.x - r.right + 1 : 0;
  const long long dy = p.y < r.top ? r.top - p.y : p.y >= r.bottom ? p.y - r.bottom + 1 : 0;
  return dx * dx + dy * dy;
}

}  // namespace

std::vector<Monitor> Monitors() {
  std::vector<Monitor> out;
  Display* display = ThreadDisplay();
  if (!display) return out;
  std::vector<plat::MonitorInfo> listed;
  // Asked on this thread's own connection: a connection opened and closed
  // for one question, while other GUI threads did the same, corrupted
  // Xlib's heap.
  plat::QueryMonitors(display, listed);
  if (listed.empty()) {
    const Size size = ScreenSize();
    listed.push_back(plat::MonitorInfo{Rect{0, 0, size.w, size.h}, true, ""});
  }
  // The window manager's work area of the first desktop: x, y, w, h.
  const auto area = x11::Cardinals(display, DefaultRootWindow(display), "_NET_WORKAREA");
  std::optional<Rect> work;
  if (area.size() >= 4 && area[2] > 0 && area[3] > 0) {
    work = Rect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[0] + area[2]),
                static_cast<int>(area[1] + area[3])};
  }
  for (const auto& info : listed) {
    Monitor monitor{info.rect, info.rect, info.primary};
    if (work) {
      // The work area spans the whole desktop, so each monitor takes its own part; one that it
      // misses keeps its full rectangle.
      const Rect inside = Intersection(info.rect, *work);
      if (!inside.Empty()) monitor.work = inside;
    }
    out.push_back(monitor);
  }
  return out;
}

Monitor MonitorAt(Point point) {
  const auto monitors = Monitors();
  if (monitors.empty()) return Monitor{};
  const Monitor* best = &monitors.front();
  long long bestDistance = LLONG_MAX;
  for (const Monitor& monitor : monitors) {
    const long long distance = DistanceSquared(monitor.rect, point);
    // On a tie the monitor listed first wins.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = &monitor;
    }
  }
  return *best;
}

}  // namespace plat::ui
