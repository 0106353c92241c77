/*
 * Moves a hand-driven time and calls the listeners on the moving thread. One mutex spans a whole
 * move, so ticks never overlap; the other guards only the list.
 */
#include "voice_engine/ManualVoiceClock.h"

#include <algorithm>

namespace norv::voice {

void ManualVoiceClock::AddListener(Listener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(listener);
}

void ManualVoiceClock::RemoveListener(Listener* listener) {
  // Waits out a running tick, so OnClockTick must not call this: its thread already holds the
  // mutex.
  std::lock_guard<std::mutex> tick(tickMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void ManualVoiceClock::Advance(int64_t us) {
  constexpr int64_t kStepUs = 10'000;
  std::lock_guard<std::mutex> tick(tickMutex_);
  const int64_t target = nowUs_ + us;
  // Advance(25'000) from zero ticks at 10, 20 and 25 ms.
  do {
    nowUs_ = std::min(target, nowUs_ + kStepUs);
    TickLocked();
  } while (nowUs_ < target);
}

void ManualVoiceClock::Jump(int64_t us) {
  std::lock_guard<std::mutex> tick(tickMutex_);
  nowUs_ += us;
  TickLocked();
}

void ManualVoiceClock::TickLocked() {
  std::vector<Listener*> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners = listeners_;
  }
  for (Listener* listener : listeners) listener->OnClockTick(nowUs_);
}

}  // namespace norv::voice
