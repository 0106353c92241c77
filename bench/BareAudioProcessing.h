#pragma once
// The capture side of a call as the audio-processing module does it alone:
// speech-like test frames and the bare module with echo cancellation, noise
// suppression, analog gain control and the high-pass filter, set as the
// engine sets its own. For benchmarks that hold the engine against it.

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

// Speech-like frames: two tones and a little noise, the far end louder.
inline std::vector<int16_t> Signal(int rate, int frames, double hz, double amplitude, unsigned seed) {
  std::vector<int16_t> out(static_cast<size_t>(rate / 100 * frames));
  unsigned state = seed;
  for (size_t i = 0; i < out.size(); ++i) {
    state = state * 1103515245u + 12345u;
    const double noise = static_cast<double>((state >> 16) & 0x7FF) - 1024;
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<int16_t>(amplitude * (std::sin(2 * M_PI * hz * t) + 0.5 * std::sin(2 * M_PI * 3.1 * hz * t)) +
                                  noise);
  }
  return out;
}

// As the engine starts: the high-pass filter alone.
inline std::unique_ptr<webrtc::AudioProcessing> BareHighPassOnly() {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->high_pass_filter()->Enable(true);
  return apm;
}

inline std::unique_ptr<webrtc::AudioProcessing> BareModule() {
  std::unique_ptr<webrtc::AudioProcessing> apm = BareHighPassOnly();
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  apm->gain_control()->set_analog_level_limits(0, 255);
  apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveAnalog);
  apm->gain_control()->Enable(true);
  return apm;
}

}  // namespace bench
