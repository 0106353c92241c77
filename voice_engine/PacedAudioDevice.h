#pragma once
// A device without a clock of its own, stepped by the engine every 10 ms:
// one device per direction, mono 48 kHz. Without volumes of its own the
// device applies them as a software gain (255: unchanged). The subclass
// supplies the capture and takes the playout.
// Its calls come from the engine's API threads and its timer thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "voice_engine/AudioDeviceModule.h"

namespace norv::voice {

class PacedAudioDevice : public webrtc::AudioDeviceModule {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr size_t kFrameSamples = 480;

  explicit PacedAudioDevice(std::string name) : name_(std::move(name)) {}

  int16_t RecordingDevices() override { return 1; }
  int16_t PlayoutDevices() override { return 1; }
  int RecordingDeviceName(int index, char name[128], char guid[128]) override;
  int PlayoutDeviceName(int index, char name[128], char guid[128]) override;
  int SetRecordingDevice(int index) override { return index == 0 || index == -1 ? 0 : -1; }
  int SetPlayoutDevice(int index) override { return index == 0 || index == -1 ? 0 : -1; }
  int InitRecording() override;
  int StartRecording() override;
  int StopRecording() override;
  int InitPlayout() override;
  int StartPlayout() override;
  int StopPlayout() override;
  int SetMicrophoneVolume(uint32_t volume) override;
  int MicrophoneVolume(uint32_t* volume) override;
  int SetSpeakerVolume(uint32_t volume) override;
  int SpeakerVolume(uint32_t* volume) override;
  int SetLoudspeakerStatus(bool) override { return -1; }
  int GetLoudspeakerStatus(bool*) override { return -1; }
  void RegisterAudioCallback(webrtc::AudioTransportCb* callback) override;
  void RegisterErrorObserver(webrtc::AudioDeviceErrorObserver* observer) override;
  void Process10ms() override;

 protected:
  // False for a device whose volume methods reach volumes of its own.
  virtual bool SoftwareVolume() const { return true; }
  // Under the device's lock. Capture and Play answer false when the device
  // is gone: that direction stops and the error observer hears of it.
  virtual bool OpenCapture() = 0;
  virtual void CloseCapture() {}
  virtual bool Capture(int16_t* frame) = 0;
  virtual bool OpenPlayout() = 0;
  virtual void ClosePlayout() {}
  virtual bool Play(const int16_t* frame) = 0;
  // Tells the registered callback; from any thread, with any lock held.
  void CaptureDelivered();

 private:
  int DeviceName(int index, char name[128], char guid[128]) const;

  const std::string name_;
  std::mutex mutex_;
  // Set under the lock; read without it only by CaptureDelivered.
  std::atomic<webrtc::AudioTransportCb*> callback_{nullptr};
  webrtc::AudioDeviceErrorObserver* errors_ = nullptr;
  bool recordingReady_ = false, recording_ = false;
  bool playoutReady_ = false, playing_ = false;
  uint32_t micVolume_ = 255, speakerVolume_ = 255;
};

}  // namespace norv::voice
