#pragma once
// The clock the engine runs its device ticks and timers on: the system's
// in production, a manual one in tests so that nothing waits.

#include <cstdint>

namespace norv::voice {

class VoiceClock {
 public:
  class Listener {
   public:
    // On the clock's thread (the system clock's own, or the caller of
    // ManualVoiceClock::Advance), with the current monotonic time.
    virtual void OnClockTick(int64_t nowUs) = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~VoiceClock() = default;
  virtual int64_t NowUs() const = 0;   // monotonic
  virtual int64_t WallUs() const = 0;  // since 1970, for NTP timestamps
  // Throws std::system_error, the listener not taken, when the clock's
  // thread cannot be started.
  virtual void AddListener(Listener* listener) = 0;
  // Returns once no tick of the listener is running.
  virtual void RemoveListener(Listener* listener) = 0;
  // Moves the 10 ms grid: the next tick at atUs (monotonic; at once when
  // past), the others every 10 ms after it. From any thread, without
  // waiting for a tick. A manual clock ticks only when told.
  virtual void Realign(int64_t atUs) { (void)atUs; }
};

}  // namespace norv::voice
