#pragma once
// The engine's capture processing on the audio-processing package: echo
// cancellation against the playout (the reverse stream), noise suppression,
// gain control and the high-pass filter, on 10 ms mono frames. Settings
// come from any thread; frames from the engine's timer thread. A frame the
// package refuses passes unprocessed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <webrtc/common_types.h>

namespace norv::voice {

class CaptureProcessor {
 public:
  CaptureProcessor();
  ~CaptureProcessor();
  CaptureProcessor(const CaptureProcessor&) = delete;
  CaptureProcessor& operator=(const CaptureProcessor&) = delete;

  // 0, or -1 when the package refuses the setting (nothing changes then).
  int SetNs(bool enable, webrtc::NsModes mode);
  void GetNs(bool& enabled, webrtc::NsModes& mode);
  int SetAgc(bool enable, webrtc::AgcModes mode);
  void GetAgc(bool& enabled, webrtc::AgcModes& mode);
  int SetAgcConfig(const webrtc::AgcConfig& config);
  webrtc::AgcConfig GetAgcConfig();
  int SetEc(bool enable, webrtc::EcModes mode);
  void GetEc(bool& enabled, webrtc::EcModes& mode);
  int SetAecm(webrtc::AecmModes mode, bool comfortNoise);
  void GetAecm(webrtc::AecmModes& mode, bool& comfortNoise);
  int SetEcMetrics(bool enable);
  bool EcMetrics();
  // In dB; false while metrics or echo cancellation are off.
  bool EchoMetrics(webrtc::EchoStatistics& stats);
  int SetHighPass(bool enable);
  bool HighPass();
  int StartDebugRecording(const char* path);
  int StopDebugRecording();
  // The time from a playout frame to its echo in the capture.
  void SetStreamDelayMs(int delayMs);

  // One playout frame, for the echo canceller.
  void ProcessRender(const int16_t* samples, size_t count, int sampleRate);
  // One capture frame in place. analogLevel (0-255) is the microphone's
  // volume before and, with adaptive analog gain, the one to set after.
  // False when the package refused the frame, which is then unchanged.
  bool ProcessCapture(int16_t* samples, size_t count, int sampleRate, int& analogLevel);

 private:
  struct Apm;
  struct Settings {
    bool nsOn = false, agcOn = false, ecOn = false, metricsOn = false, highPass = true, comfortNoise = true;
    webrtc::NsModes nsMode = webrtc::kNsModerateSuppression;
    webrtc::AgcModes agcMode = webrtc::kAgcAdaptiveAnalog;
    webrtc::EcModes ecMode = webrtc::kEcAec;
    webrtc::AecmModes aecmMode = webrtc::kAecmSpeakerphone;
    webrtc::AgcConfig agcConfig{3, 9, true};
  };
  // Under the lock: the settings into the package; -1 when it refuses.
  int Apply(const Settings& settings);
  // Applies the changed settings, or restores the old ones.
  template <class Change>
  int Update(Change change);

  std::mutex mutex_;
  std::unique_ptr<Apm> apm_;
  Settings settings_;
  int delayMs_ = 50;
};

}  // namespace norv::voice
