/*
 * Runs a host window's timers on the message queue: each call passes the timer's id and period on
 * unchanged, with the window's id, which is kept as a plain value.
 */
#include "gui/fancygui/HostTimers.h"

#include "platform/MessageQueue.h"

namespace WTL {
namespace {

class WindowTimers : public IHostTimers {
 public:
  explicit WindowTimers(plat::ui::WindowId window) : window_(window) {}
  void Set(int id, std::chrono::milliseconds period) override { plat::ui::SetTimer(window_, id, period); }
  void Kill(int id) override { plat::ui::KillTimer(window_, id); }

 private:
  plat::ui::WindowId window_;
};

}  // namespace

std::unique_ptr<IHostTimers> MakeWindowTimers(plat::ui::WindowId window) {
  return std::make_unique<WindowTimers>(window);
}

}  // namespace WTL
