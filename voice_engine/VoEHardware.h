#pragma once
// The audio devices: the device family chosen before Init, the recording
// and playout lists (index -1: the default device) and their selection.
// All calls return 0 on success or -1 with LastError set.

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine;

class VoEHardware {
 public:
  static VoEHardware* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  // Takes effect at the next Init: kAudioLinuxPulse only PulseAudio,
  // kAudioLinuxAlsa only ALSA, any other PulseAudio, else ALSA, else the
  // null device.
  virtual int SetAudioDeviceLayer(AudioLayers layer) = 0;
  virtual int GetAudioDeviceLayer(AudioLayers& layer) = 0;

  virtual int GetNumOfRecordingDevices(int& devices) = 0;
  virtual int GetNumOfPlayoutDevices(int& devices) = 0;
  // NUL-terminated texts within the caller's 128 bytes each, cut at a
  // character boundary.
  virtual int GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
  virtual int GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
  // An index names the device the last listing gave it.
  virtual int SetRecordingDevice(int index, StereoChannel recordingChannel = kStereoBoth) = 0;
  virtual int SetPlayoutDevice(int index) = 0;

  // No loudspeaker switch here: both fail.
  virtual int SetLoudspeakerStatus(bool enable) = 0;
  virtual int GetLoudspeakerStatus(bool& enabled) = 0;

 protected:
  virtual ~VoEHardware() = default;
};

}  // namespace webrtc
