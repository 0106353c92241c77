#include "voice_engine/Decimator.h"

#include <algorithm>
#include <cmath>

namespace norv::voice {
namespace {

// Taps per factor: with the Kaiser window below, what lies beyond the lower
// rate's band by 15% of that rate is 60 dB down, and the telephone band
// (3.4 kHz of 8 kHz, 6.8 of 16) is flat. A shorter filter let a 5 kHz tone
// through to an 8 kHz codec as a 3 kHz one at -20 dB and took 3 dB off 3 kHz.
constexpr int kTapsPerFactor = 32;
constexpr double kKaiserBeta = 5.65;  // 60 dB stop band

// The modified Bessel function of order 0, by its series.
double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50 && term > 1e-12 * sum; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// Cut-off at the lower rate's Nyquist frequency, Kaiser window, unit gain
// at 0 Hz.
std::vector<float> LowPass(int factor, int count) {
  std::vector<float> taps(static_cast<size_t>(count));
  const double cutoff = 0.5 / factor;
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    const double m = i - (count - 1) / 2.0;
    const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
    const double r = 2.0 * i / (count - 1) - 1;
    const double window = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / BesselI0(kKaiserBeta);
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

Decimator::Decimator(int factor)
    : factor_(factor), taps_(LowPass(factor, kTapsPerFactor * factor + 1)), history_(taps_.size() - 1, 0.0f) {}

void Decimator::Process(const int16_t* in, size_t count, int16_t* out) {
  const size_t taps = taps_.size();
  const size_t keep = taps - 1;
  history_.resize(keep + count);
  for (size_t i = 0; i < count; ++i) history_[keep + i] = in[i];
  for (size_t o = 0, at = factor_ - 1; at < count; ++o, at += factor_) {
    const float* x = history_.data() + at;  // x[0..taps-1] ends at input `at`
    float acc = 0;
    for (size_t t = 0; t < taps; ++t) acc += taps_[t] * x[t];
    out[o] = Saturate(acc);
  }
  std::copy(history_.end() - keep, history_.end(), history_.begin());
  history_.resize(keep);
}

// Inputs per output: the images of the lower rate's band (a 3 kHz tone of
// an 8 kHz codec shows again at 5 kHz) 60 dB down, as the decimator's.
constexpr size_t kInterpolatorLength = kTapsPerFactor;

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
