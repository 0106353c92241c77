#include "voice_engine/ManualVoiceClock.h"

#include <algorithm>

namespace norv::voice {

void ManualVoiceClock::AddListener(Listener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(listener);
}

void ManualVoiceClock::RemoveListener(Listener* listener) {
  std::lock_guard<std::mutex> tick(tickMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void ManualVoiceClock::Advance(int64_t us) {
  std::lock_guard<std::mutex> tick(tickMutex_);
  nowUs_ += us;
  std::vector<Listener*> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners = listeners_;
  }
  for (Listener* listener : listeners) listener->OnClockTick(nowUs_);
}

}  // namespace norv::voice
