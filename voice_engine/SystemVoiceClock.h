#pragma once
// The real clock: a thread of its own ticks the listeners every 10 ms while
// there is at least one.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "voice_engine/VoiceClock.h"

namespace norv::voice {

class SystemVoiceClock : public VoiceClock {
 public:
  SystemVoiceClock() = default;
  ~SystemVoiceClock() override;
  SystemVoiceClock(const SystemVoiceClock&) = delete;
  SystemVoiceClock& operator=(const SystemVoiceClock&) = delete;

  int64_t NowUs() const override;
  int64_t WallUs() const override;
  void AddListener(Listener* listener) override;
  void RemoveListener(Listener* listener) override;
  void Realign(int64_t atUs) override;

 private:
  void Run();

  std::mutex mutex_;      // the listener list, the stop flag and the realignment
  std::mutex tickMutex_;  // held while listeners are ticked
  std::condition_variable wake_;
  std::vector<Listener*> listeners_;
  bool stop_ = false;
  bool realign_ = false;
  int64_t realignUs_ = 0;
  std::thread thread_;
};

}  // namespace norv::voice
