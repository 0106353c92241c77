#pragma once
// A window's timers held for the test: Set and Kill are recorded, and Fire
// posts the expiry to the window while the timer runs. Used on the GUI
// thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/fancygui/HostTimers.h"
#include "platform/Window.h"

namespace testsupport {

struct TimerLog {
  std::map<int, bool> running;
  std::vector<std::string> calls;  // "Set <id> <ms>"
  plat::ui::WindowId window = 0;
  bool Fire(int id) {
    if (!running[id]) return false;
    plat::ui::Message m;
    m.id = plat::ui::kMsgTimer;
    m.wparam = static_cast<std::uintptr_t>(id);
    return plat::ui::Post(window, std::move(m));
  }
};

class FakeTimers : public WTL::IHostTimers {
 public:
  FakeTimers(std::shared_ptr<TimerLog> log, plat::ui::WindowId window) : log_(std::move(log)) {
    log_->window = window;
  }
  void Set(int id, std::chrono::milliseconds period) override {
    log_->running[id] = true;
    log_->calls.push_back("Set " + std::to_string(id) + " " + std::to_string(period.count()));
  }
  void Kill(int id) override { log_->running[id] = false; }

 private:
  std::shared_ptr<TimerLog> log_;
};

}  // namespace testsupport
