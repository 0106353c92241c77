#pragma once
// Timers of the widget kit on a clock that only the test moves: Advance
// fires every timer that falls due, in time order, as the window's kMsgTimer,
// on the calling thread.

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "gui/fancygui/HostTimers.h"
#include "platform/MessageQueue.h"

namespace fancytest {

class FakeClock {
 public:
  using ms = std::chrono::milliseconds;

  WTL::TimerFactory Factory() {
    return [this](plat::ui::WindowId window) -> std::unique_ptr<WTL::IHostTimers> {
      return std::make_unique<Timers>(*this, window);
    };
  }

  void Advance(ms span) {
    const ms end = now_ + span;
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) break;
      now_ = next->second.due;
      next->second.due += next->second.period;
      const auto key = next->first;
      plat::ui::Message tick;
      tick.id = plat::ui::kMsgTimer;
      tick.wparam = static_cast<std::uintptr_t>(key.second);
      plat::ui::Send(key.first, std::move(tick));
    }
    now_ = end;
  }

  // The period of a running timer, 0 when it does not run.
  ms Period(plat::ui::WindowId window, int id) const {
    auto it = timers_.find({window, id});
    return it == timers_.end() ? ms(0) : it->second.period;
  }
  bool Running(plat::ui::WindowId window, int id) const { return timers_.count({window, id}) != 0; }
  ms Now() const { return now_; }

 private:
  struct Timer {
    ms period;
    ms due;
  };
  class Timers : public WTL::IHostTimers {
   public:
    Timers(FakeClock& clock, plat::ui::WindowId window) : clock_(clock), window_(window) {}
    ~Timers() override {
      for (auto it = clock_.timers_.begin(); it != clock_.timers_.end();) {
        it = it->first.first == window_ ? clock_.timers_.erase(it) : std::next(it);
      }
    }
    void Set(int id, ms period) override { clock_.timers_[{window_, id}] = Timer{period, clock_.now_ + period}; }
    void Kill(int id) override { clock_.timers_.erase({window_, id}); }

   private:
    FakeClock& clock_;
    plat::ui::WindowId window_;
  };

  ms now_{0};
  std::map<std::pair<plat::ui::WindowId, int>, Timer> timers_;
};

}  // namespace fancytest
