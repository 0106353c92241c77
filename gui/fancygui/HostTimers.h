#pragma once
// The repeating timers a widget-kit window runs (cross-fade ticks, auto-hide,
// slide steps). Each expiry reaches the window as kMsgTimer with the timer's
// id in wparam, on the window's thread. The kit gets its timers from a
// factory so that tests can drive time themselves.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/WindowId.h"

namespace WTL {

class IHostTimers {
 public:
  virtual ~IHostTimers() = default;
  // Starts the timer, or restarts it with the new period when it runs.
  virtual void Set(int id, std::chrono::milliseconds period) = 0;
  // Nothing when it does not run.
  virtual void Kill(int id) = 0;
};

using TimerFactory = std::function<std::unique_ptr<IHostTimers>(plat::ui::WindowId window)>;

// The message queue's own timers of the window.
std::unique_ptr<IHostTimers> MakeWindowTimers(plat::ui::WindowId window);

}  // namespace WTL
