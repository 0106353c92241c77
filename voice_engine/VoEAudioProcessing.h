#pragma once
// Capture processing: echo cancellation (or mobile echo control), noise
// suppression, gain control and the high-pass filter, on the audio
// processing package. Settings hold from the call on, for every channel.
// All calls return 0 on success or -1 with LastError set.

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine;

class VoEAudioProcessing {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  // kNsUnchanged keeps the mode; Default moderate, Conference high.
  virtual int SetNsStatus(bool enable, NsModes mode = kNsUnchanged) = 0;
  virtual int GetNsStatus(bool& enabled, NsModes& mode) = 0;
  // Adaptive analog drives the microphone volume.
  virtual int SetAgcStatus(bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetAgcStatus(bool& enabled, AgcModes& mode) = 0;
  virtual int SetAgcConfig(AgcConfig config) = 0;
  virtual int GetAgcConfig(AgcConfig& config) = 0;
  // Default, Conference (high suppression) and Aec cancel echo; Aecm is the
  // mobile echo control.
  virtual int SetEcStatus(bool enable, EcModes mode = kEcUnchanged) = 0;
  virtual int GetEcStatus(bool& enabled, EcModes& mode) = 0;
  virtual int SetAecmMode(AecmModes mode = kAecmSpeakerphone, bool enableCNG = true) = 0;
  virtual int GetAecmMode(AecmModes& mode, bool& enabledCNG) = 0;
  virtual int SetEcMetricsStatus(bool enable) = 0;
  virtual int GetEcMetricsStatus(bool& enabled) = 0;
  // dB; fails until metrics are on.
  virtual int GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) = 0;
  virtual int EnableHighPassFilter(bool enable) = 0;
  virtual bool IsHighPassFilterEnabled() = 0;
  // Fails where the package was built without its debug dump.
  virtual int StartDebugRecording(const char* fileNameUTF8) = 0;
  virtual int StopDebugRecording() = 0;

 protected:
  virtual ~VoEAudioProcessing() = default;
};

}  // namespace webrtc
