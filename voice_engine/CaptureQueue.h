#pragma once
// What a capture stream delivered, handed out a 10 ms frame at a time. It
// holds at most ten frames: a late engine tick must not grow the delay
// without bound, so the oldest samples go. Until a whole frame is there the
// engine hears silence. Used under the paced device's lock.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norv::voice {

class CaptureQueue {
 public:
  static constexpr size_t kMaxSamples = 10 * 480;

  // Null samples stand for a hole in the stream: silence.
  void Append(const int16_t* samples, size_t count);
  bool Full() const { return samples_.size() >= kMaxSamples; }
  // Fills frameSamples samples.
  void Take(int16_t* frame, size_t frameSamples);
  void Clear() { samples_.clear(); }

 private:
  std::vector<int16_t> samples_;
};

}  // namespace norv::voice
