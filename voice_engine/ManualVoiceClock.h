#pragma once
// A clock that moves only when told: Advance ticks the listeners on the
// caller's thread, as often as the system clock's thread would; Jump is a
// process that was stopped and resumed. For tests and benchmarks.

#include <atomic>
#include <mutex>
#include <vector>

#include "voice_engine/VoiceClock.h"

namespace norv::voice {

class ManualVoiceClock : public VoiceClock {
 public:
  // Wall time starts at a fixed instant so that NTP fields are reproducible.
  static constexpr int64_t kWallStartUs = 1'700'000'000'000'000;

  int64_t NowUs() const override { return nowUs_; }
  int64_t WallUs() const override { return kWallStartUs + nowUs_ + wallStepUs_; }
  void AddListener(Listener* listener) override;
  void RemoveListener(Listener* listener) override;
  // Moves time forward in steps of at most 10 ms, ticking every listener at
  // each step (at least once).
  void Advance(int64_t us);
  void AdvanceMs(int64_t ms) { Advance(ms * 1000); }
  // Moves time forward with no tick on the way, then ticks once: what the
  // listeners see after a debugger's stop, a frozen cgroup or a paused
  // virtual machine.
  void Jump(int64_t us);
  void JumpMs(int64_t ms) { Jump(ms * 1000); }
  // Sets the wall clock alone forward (or back, negative) with no tick: a
  // correction by NTP or by hand.
  void StepWall(int64_t us) { wallStepUs_ += us; }

 private:
  void TickLocked();

  std::atomic<int64_t> nowUs_{0};
  std::atomic<int64_t> wallStepUs_{0};
  std::mutex tickMutex_;
  std::mutex mutex_;
  std::vector<Listener*> listeners_;
};

}  // namespace norv::voice
