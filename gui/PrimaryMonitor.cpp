/*
 * Finds the primary monitor and the part of the screen it covers, falling back to index 0 or the
 * whole screen when the list gives no answer. The overloads without a parameter open a screen
 * source for the calling thread and pass it to the ones that do the work.
 */
#include "gui/PrimaryMonitor.h"

#include <algorithm>
#include <vector>

#include "platform/ScreenSource.h"
#include "platform/ThreadScreenSource.h"
#include "platform/Window.h"

int GetPrimaryMonitorIndex(plat::IScreenSource& screen) {
  if (screen.MonitorCount() <= 1) return 0;
  std::vector<plat::MonitorInfo> monitors;
  if (!screen.EnumerateMonitors(monitors)) return 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // Left and top edges count as inside, right and bottom as outside. With monitors at -1920 to 0
    // and 0 to 1920, only the second holds x = 0, so neighbours can't both match.
    const plat::Rect& r = monitors[i].rect;
    if (r.left <= 0 && 0 < r.right && r.top <= 0 && 0 < r.bottom) return static_cast<int>(i);
  }
  return 0;
}

int GetPrimaryMonitorIndex() {
  // On the calling thread's own connection: asked at every redraw of the bar.
  plat::ui::ThreadScreenSource screen;
  return GetPrimaryMonitorIndex(screen);
}

plat::Rect GetPrimaryMonitorRect(plat::IScreenSource& screen) {
  const plat::ui::Size size = plat::ui::ScreenSize();
  const plat::Rect whole{0, 0, size.w, size.h};
  std::vector<plat::MonitorInfo> monitors;
  if (screen.EnumerateMonitors(monitors)) {
    const auto primary = static_cast<std::size_t>(GetPrimaryMonitorIndex(screen));
    // The index comes from a second reading of the monitors, so it is checked against this list,
    // which may also be empty.
    if (primary < monitors.size()) {
      // A monitor left larger than a shrunk screen shows only the screen.
      const plat::Rect& r = monitors[primary].rect;
      const plat::Rect shown{std::max(r.left, whole.left), std::max(r.top, whole.top),
                             std::min(r.right, whole.right), std::min(r.bottom, whole.bottom)};
      // A 1920 by 1080 monitor on a 1280 by 720 screen gives 1280 by 720. When the screen size is
      // empty or the two don't overlap, the monitor's own rectangle is used.
      return whole.Empty() || shown.Empty() ? r : shown;
    }
  }
  return whole;
}

plat::Rect GetPrimaryMonitorRect() {
  plat::ui::ThreadScreenSource screen;
  return GetPrimaryMonitorRect(screen);
}
