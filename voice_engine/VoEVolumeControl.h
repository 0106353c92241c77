#pragma once
// Volumes (0-255, the device's own when it has one), the microphone's mute
// per channel, and speech levels from a peak meter: 0-9, or 0-32767 in full
// range. All calls return 0 on success or -1 with LastError set.

namespace webrtc {

class VoiceEngine;

class VoEVolumeControl {
 public:
  static VoEVolumeControl* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  virtual int SetSpeakerVolume(unsigned int volume) = 0;
  virtual int GetSpeakerVolume(unsigned int& volume) = 0;
  virtual int SetMicVolume(unsigned int volume) = 0;
  virtual int GetMicVolume(unsigned int& volume) = 0;
  // A muted channel sends silence.
  virtual int SetInputMute(int channel, bool enable) = 0;
  virtual int GetInputMute(int channel, bool& enabled) = 0;
  // The microphone after processing.
  virtual int GetSpeechInputLevel(unsigned int& level) = 0;
  virtual int GetSpeechInputLevelFullRange(unsigned int& level) = 0;
  // A channel's playout; channel -1: the mixed playout.
  virtual int GetSpeechOutputLevel(int channel, unsigned int& level) = 0;
  virtual int GetSpeechOutputLevelFullRange(int channel, unsigned int& level) = 0;

 protected:
  virtual ~VoEVolumeControl() = default;
};

}  // namespace webrtc
