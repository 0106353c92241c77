#include "voice_engine/Decimator.h"

#include <algorithm>
#include <cmath>

namespace norv::voice {
namespace {
constexpr int kTaps = 32;

// Cut-off a little below the lower rate's Nyquist frequency, Hamming
// window, unit gain at 0 Hz.
std::vector<float> LowPass(int factor) {
  std::vector<float> taps(kTaps);
  const double cutoff = 0.9 / (2.0 * factor);
  double sum = 0;
  for (int i = 0; i < kTaps; ++i) {
    const double m = i - (kTaps - 1) / 2.0;
    const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
    const double window = 0.54 - 0.46 * std::cos(2 * M_PI * i / (kTaps - 1));
    taps[i] = static_cast<float>(sinc * window);
    sum += taps[i];
  }
  for (float& tap : taps) tap = static_cast<float>(tap / sum);
  return taps;
}

int16_t Saturate(float value) { return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L)); }

}  // namespace

Decimator::Decimator(int factor) : factor_(factor), taps_(LowPass(factor)), history_(kTaps - 1, 0.0f) {}

void Decimator::Process(const int16_t* in, size_t count, int16_t* out) {
  const size_t keep = kTaps - 1;
  history_.resize(keep + count);
  for (size_t i = 0; i < count; ++i) history_[keep + i] = in[i];
  for (size_t o = 0, at = factor_ - 1; at < count; ++o, at += factor_) {
    const float* x = history_.data() + at;  // x[0..kTaps-1] ends at input `at`
    float acc = 0;
    for (int t = 0; t < kTaps; ++t) acc += taps_[t] * x[t];
    out[o] = Saturate(acc);
  }
  std::copy(history_.end() - keep, history_.end(), history_.begin());
  history_.resize(keep);
}

Interpolator::Interpolator(int factor) : factor_(factor), taps_(LowPass(factor)) {
  // The zero-stuffed input keeps one sample in factor: scale the filter back up.
  for (float& tap : taps_) tap *= static_cast<float>(factor);
  history_.assign(static_cast<size_t>(kTaps / factor + 1), 0.0f);
}

void Interpolator::Process(const int16_t* in, size_t count, int16_t* out) {
  const size_t keep = history_.size();
  history_.resize(keep + count);
  for (size_t i = 0; i < count; ++i) history_[keep + i] = in[i];
  // Output n of the stuffed stream sums taps t where n - t lands on an input.
  for (size_t i = 0; i < count; ++i) {
    for (int phase = 0; phase < factor_; ++phase) {
      float acc = 0;
      for (int t = phase, back = 0; t < kTaps; t += factor_, ++back)
        acc += taps_[t] * history_[keep + i - static_cast<size_t>(back)];
      out[i * factor_ + phase] = Saturate(acc);
    }
  }
  std::copy(history_.end() - keep, history_.end(), history_.begin());
  history_.resize(keep);
}

}  // namespace norv::voice
