/*
 * Answers questions about the screen from the list Monitors() returns. Each method fetches that
 * list anew, so an index or count from one call may no longer fit the next if the monitors change
 * in between.
 */
#include "platform/ThreadScreenSource.h"

#include <algorithm>

#include "platform/Window.h"
#include "platform/XGui.h"

namespace plat::ui {

bool ThreadScreenSource::EnumerateMonitors(std::vector<plat::MonitorInfo>& out) {
  out.clear();
  for (const Monitor& monitor : Monitors()) out.push_back(plat::MonitorInfo{monitor.rect, monitor.primary, ""});
  return !out.empty();
}

Rect ThreadScreenSource::VirtualScreen() {
  const auto monitors = Monitors();
  if (monitors.empty()) return {};
  Rect all = monitors.front().rect;
  for (const Monitor& monitor : monitors) {
    // Grows the rectangle to cover each monitor: spans of -1280 to 0 and 0 to 1920 give -1280 to
    // 1920.
    all.left = std::min(all.left, monitor.rect.left);
    all.top = std::min(all.top, monitor.rect.top);
    all.right = std::max(all.right, monitor.rect.right);
    all.bottom = std::max(all.bottom, monitor.rect.bottom);
  }
  return all;
}

int ThreadScreenSource::MonitorCount() { return static_cast<int>(Monitors().size()); }

int ThreadScreenSource::PrimaryMonitorIndex() {
  const auto monitors = Monitors();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return static_cast<int>(i);
  }
  // Also the answer when there are no monitors, so 0 doesn't prove that one exists.
  return 0;
}

bool ThreadScreenSource::Alive() { return ThreadDisplay() != nullptr; }

}  // namespace plat::ui
