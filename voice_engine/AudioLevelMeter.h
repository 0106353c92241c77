#pragma once
// A peak meter over 10 ms frames: the largest absolute sample of each
// 100 ms window is published when the window ends. Fed from one thread,
// read from any.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace norv::voice {

class AudioLevelMeter {
 public:
  static constexpr int kWindowFrames = 10;

  void Update(const int16_t* samples, size_t count);
  // 0-32767.
  int FullRange() const { return fullRange_.load(std::memory_order_relaxed); }
  // 0-9, 9 at full scale.
  int Level() const;
  void Clear();

 private:
  int windowPeak_ = 0;
  int frames_ = 0;
  std::atomic<int> fullRange_{0};
};

}  // namespace norv::voice
