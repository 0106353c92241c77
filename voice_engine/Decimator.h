#pragma once
// Integer-factor rate changes between the device's 48 kHz and a codec's
// rate, through one Kaiser-windowed sinc low-pass. Both keep their history
// across calls.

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

class Interpolator {
 public:
  explicit Interpolator(int factor);
  int factor() const { return factor_; }
  // Writes count * factor samples.
  void Process(const int16_t* in, size_t count, int16_t* out);

 private:
  int factor_;
  size_t length_;               // taps per phase
  std::vector<float> phases_;   // per input, oldest first: the tap of each output phase
  std::vector<float> history_;  // the last length_ - 1 inputs, then this call's
};

}  // namespace norv::voice
