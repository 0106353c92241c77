#include "gui/PrimaryMonitor.h"

#include <vector>

#include "platform/ScreenSource.h"
#include "platform/Window.h"

int GetPrimaryMonitorIndex(plat::IScreenSource& screen) {
  if (screen.MonitorCount() <= 1) return 0;
  std::vector<plat::MonitorInfo> monitors;
  if (!screen.EnumerateMonitors(monitors)) return 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const plat::Rect& r = monitors[i].rect;
    if (r.left <= 0 && 0 < r.right && r.top <= 0 && 0 < r.bottom) return static_cast<int>(i);
  }
  return 0;
}

int GetPrimaryMonitorIndex() {
  auto screen = plat::ScreenSource::Open(plat::ui::DisplayName());
  return screen ? GetPrimaryMonitorIndex(*screen) : 0;
}
