#include "voice_engine/Decimator.h"

#include <algorithm>
#include <cmath>

namespace norv::voice {
namespace {
constexpr int kTaps = 32;

// Cut-off a little below the lower rate's Nyquist frequency, Hamming
// window, unit gain at 0 Hz.
std::vector<float> LowPass(int factor, int count = kTaps) {
  std::vector<float> taps(static_cast<size_t>(count));
  const double cutoff = 0.9 / (2.0 * factor);
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    const double m = i - (count - 1) / 2.0;
    const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
    const double window = 0.54 - 0.46 * std::cos(2 * M_PI * i / (count - 1));
    taps[i] = static_cast<float>(sinc * window);
    sum += taps[i];
  }
  for (float& tap : taps) tap = static_cast<float>(tap / sum);
  return taps;
}

int16_t Saturate(float value) {
  value = std::clamp(value, -32768.0f, 32767.0f);
  return static_cast<int16_t>(value < 0 ? value - 0.5f : value + 0.5f);
}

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

// Six inputs per output: enough for speech, cheap enough per packet.
constexpr size_t kInterpolatorLength = 6;

Interpolator::Interpolator(int factor) : factor_(factor), length_(kInterpolatorLength) {
  // The zero-stuffed input keeps one sample in factor: the filter is scaled
  // back up. Output phase p of input i sums taps p + k * factor with input i - k.
  const std::vector<float> taps = LowPass(factor, static_cast<int>(kInterpolatorLength) * factor);
  // Laid out input by input, the phases side by side: one running sum per
  // phase, independent of each other.
  phases_.assign(length_ * static_cast<size_t>(factor), 0.0f);
  for (int phase = 0; phase < factor; ++phase)
    for (size_t k = 0; k < length_; ++k) {
      const size_t t = static_cast<size_t>(phase) + k * static_cast<size_t>(factor);
      phases_[(length_ - 1 - k) * static_cast<size_t>(factor) + static_cast<size_t>(phase)] = taps[t] * float(factor);
    }
  history_.assign(length_ - 1, 0.0f);
}

namespace {

// With the factor known to the compiler and eight inputs at a time, each
// tap is one multiply-add across eight outputs of its phase, which the
// compiler can do in vector registers.
template <size_t Factor, size_t Length>
void Interpolate(const float* phases, const float* history, size_t count, int16_t* out) {
  constexpr size_t kBlock = 8;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (size_t phase = 0; phase < Factor; ++phase) {
      float acc[kBlock] = {};
      for (size_t k = 0; k < Length; ++k) {
        const float h = phases[k * Factor + phase];
        const float* x = history + i + k;
        for (size_t j = 0; j < kBlock; ++j) acc[j] += h * x[j];
      }
      for (size_t j = 0; j < kBlock; ++j) out[(i + j) * Factor + phase] = Saturate(acc[j]);
    }
  }
  for (; i < count; ++i) {
    const float* x = history + i;  // x[0..Length-1] ends at input i
    for (size_t phase = 0; phase < Factor; ++phase) {
      float acc = 0;
      for (size_t k = 0; k < Length; ++k) acc += phases[k * Factor + phase] * x[k];
      out[i * Factor + phase] = Saturate(acc);
    }
  }
}

}  // namespace

void Interpolator::Process(const int16_t* in, size_t count, int16_t* out) {
  const size_t keep = length_ - 1;
  history_.resize(keep + count);
  for (size_t i = 0; i < count; ++i) history_[keep + i] = in[i];
  const size_t factor = static_cast<size_t>(factor_);
  if (factor == 6) {
    Interpolate<6, kInterpolatorLength>(phases_.data(), history_.data(), count, out);
  } else if (factor == 3) {
    Interpolate<3, kInterpolatorLength>(phases_.data(), history_.data(), count, out);
  } else {
    for (size_t i = 0; i < count; ++i) {
      const float* x = history_.data() + i;
      for (size_t phase = 0; phase < factor; ++phase) {
        float acc = 0;
        for (size_t k = 0; k < length_; ++k) acc += phases_[k * factor + phase] * x[k];
        out[i * factor + phase] = Saturate(acc);
      }
    }
  }
  std::copy(history_.end() - static_cast<long>(keep), history_.end(), history_.begin());
  history_.resize(keep);
}

}  // namespace norv::voice
