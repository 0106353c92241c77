#include "voice_engine/SystemVoiceClock.h"

#include <algorithm>
#include <chrono>

#include <pthread.h>

namespace norv::voice {

SystemVoiceClock::~SystemVoiceClock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t SystemVoiceClock::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t SystemVoiceClock::WallUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

void SystemVoiceClock::AddListener(Listener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The thread first: a listener without one would never be ticked.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  listeners_.push_back(listener);
}

void SystemVoiceClock::RemoveListener(Listener* listener) {
  std::lock_guard<std::mutex> tick(tickMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void SystemVoiceClock::Realign(int64_t atUs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    realign_ = true;
    realignUs_ = atUs;
  }
  wake_.notify_all();
}

void SystemVoiceClock::Run() {
  using Steady = std::chrono::steady_clock;
  pthread_setname_np(pthread_self(), "voice-clock");
  auto next = Steady::now();
  for (;;) {
    next += std::chrono::milliseconds(10);
    // A thread stopped with its process (a debugger, a frozen cgroup, a
    // paused virtual machine) wakes far behind: one tick for the gap, not
    // one for each 10 ms of it back to back; the engine decides what the gap
    // means. A suspend stops the monotonic clock too and leaves no gap.
    const auto woke = Steady::now();
    if (woke - next > std::chrono::milliseconds(100)) next = woke;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A realignment moves the wait's end; one in the past ends it at once.
      while (wake_.wait_until(lock, next, [this] { return stop_ || realign_; })) {
        if (stop_) return;
        realign_ = false;
        next = Steady::time_point(std::chrono::microseconds(realignUs_));
      }
    }
    std::lock_guard<std::mutex> tick(tickMutex_);
    std::vector<Listener*> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listeners = listeners_;
    }
    const int64_t now = NowUs();
    for (Listener* listener : listeners) listener->OnClockTick(now);
  }
}

}  // namespace norv::voice
