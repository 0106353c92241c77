/*
 * Keeps the highest peak of each window of frames and publishes it atomically when the window is
 * full, for Level to read.
 */
#include "voice_engine/AudioLevelMeter.h"

#include "voice_engine/MicStat.h"

namespace norv::voice {

void AudioLevelMeter::Update(const int16_t* samples, size_t count) {
  const int peak = MicStat::PeakAbs(samples, static_cast<int>(count));
  if (peak > windowPeak_) windowPeak_ = peak;
  if (++frames_ < kWindowFrames) return;
  fullRange_.store(windowPeak_, std::memory_order_relaxed);
  windowPeak_ = 0;
  frames_ = 0;
}

int AudioLevelMeter::Level() const {
  // A peak of 16384 gives 5; 32768 would give 10, hence the cap.
  const int level = FullRange() * 10 / 32768;
  return level > 9 ? 9 : level;
}

void AudioLevelMeter::Clear() {
  windowPeak_ = 0;
  frames_ = 0;
  fullRange_.store(0, std::memory_order_relaxed);
}

}  // namespace norv::voice
