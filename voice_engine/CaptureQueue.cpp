/*
 * Buffers captured samples in one vector, adding at the end and taking whole frames from the
 * front.
 */
#include "voice_engine/CaptureQueue.h"

#include <algorithm>

namespace norv::voice {

void CaptureQueue::Append(const int16_t* samples, size_t count) {
  if (samples)
    samples_.insert(samples_.end(), samples, samples + count);
  else
    samples_.insert(samples_.end(), count, 0);
  // With 4700 samples held and 480 added, the oldest 380 go.
  if (samples_.size() > kMaxSamples) samples_.erase(samples_.begin(), samples_.end() - kMaxSamples);
}

void CaptureQueue::Take(int16_t* frame, size_t frameSamples) {
  // A partial frame stays queued: 300 samples wait here until 480 can be taken.
  if (samples_.size() < frameSamples) {
    std::fill(frame, frame + frameSamples, 0);
    return;
  }
  std::copy(samples_.begin(), samples_.begin() + static_cast<long>(frameSamples), frame);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(frameSamples));
}

}  // namespace norv::voice
