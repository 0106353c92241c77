#pragma once
// The screen as the calling thread's own X connection sees it (the one its
// windows use, opened on first use and kept): for GUI threads that ask about
// the monitors at every redraw without opening a connection each time. Any
// thread; each asks on its own connection.

#include "platform/ScreenSource.h"

namespace plat::ui {

class ThreadScreenSource : public plat::IScreenSource {
 public:
  bool EnumerateMonitors(std::vector<plat::MonitorInfo>& out) override;
  Rect VirtualScreen() override;
  int MonitorCount() override;
  int PrimaryMonitorIndex() override;
  bool Alive() override;
};

}  // namespace plat::ui
