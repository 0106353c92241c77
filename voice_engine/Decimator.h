#pragma once
// Integer-factor down-sampling of the device's 48 kHz frames to a codec's
// rate, through a windowed-sinc low-pass. Keeps its history across calls.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norv::voice {

class Decimator {
 public:
  explicit Decimator(int factor);
  // Writes count / factor samples (count a multiple of the factor).
  void Process(const int16_t* in, size_t count, int16_t* out);

 private:
  int factor_;
  std::vector<float> taps_;
  std::vector<float> history_;  // the last taps-1 inputs, then this call's
};

}  // namespace norv::voice
