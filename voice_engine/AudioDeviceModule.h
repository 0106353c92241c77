#pragma once
// The engine's audio device module. Capture and playout move in 10 ms
// frames of 16-bit samples through the registered AudioTransportCb; devices
// without a clock of their own (file, null) are paced by the engine, which
// calls Process10ms once per 10 ms of its clock on its timer thread.

#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioTransportCb {
 public:
  virtual void RecordedDataIsAvailable(const int16_t* samples, size_t samplesPerChannel, size_t channels,
                                       uint32_t sampleRate) = 0;
  // Fills samplesPerChannel * channels samples.
  virtual void NeedMorePlayData(size_t samplesPerChannel, size_t channels, uint32_t sampleRate,
                                int16_t* samples) = 0;
  // A capture just opened received its first samples, so the engine can
  // place its 10 ms steps after the source's deliveries. From any thread,
  // perhaps with the device's own locks held: it must not call the device.
  virtual void CaptureDelivered() {}

 protected:
  virtual ~AudioTransportCb() = default;
};

class AudioDeviceErrorObserver {
 public:
  enum ErrorCode { kPlayoutError, kRecordingError };
  virtual void OnErrorIsReported(ErrorCode error) = 0;

 protected:
  virtual ~AudioDeviceErrorObserver() = default;
};

class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;

  virtual int16_t RecordingDevices() = 0;
  virtual int16_t PlayoutDevices() = 0;
  // index -1: the default device. Texts are NUL-terminated within 128 bytes.
  virtual int RecordingDeviceName(int index, char name[128], char guid[128]) = 0;
  virtual int PlayoutDeviceName(int index, char name[128], char guid[128]) = 0;
  virtual int SetRecordingDevice(int index) = 0;
  virtual int SetPlayoutDevice(int index) = 0;
  virtual int InitRecording() = 0;
  virtual int StartRecording() = 0;
  virtual int StopRecording() = 0;
  virtual int InitPlayout() = 0;
  virtual int StartPlayout() = 0;
  virtual int StopPlayout() = 0;
  virtual int SetMicrophoneVolume(uint32_t volume0To255) = 0;
  virtual int MicrophoneVolume(uint32_t* volume) = 0;
  virtual int SetSpeakerVolume(uint32_t volume0To255) = 0;
  virtual int SpeakerVolume(uint32_t* volume) = 0;
  virtual int SetLoudspeakerStatus(bool enable) = 0;  // -1 here
  virtual int GetLoudspeakerStatus(bool* enabled) = 0;
  virtual void RegisterAudioCallback(AudioTransportCb* callback) = 0;
  virtual void RegisterErrorObserver(AudioDeviceErrorObserver* observer) = 0;
  // One 10 ms step of a device paced by the engine's clock.
  virtual void Process10ms() {}
};

}  // namespace webrtc
