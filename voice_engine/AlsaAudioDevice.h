#pragma once
// ALSA's PCM devices, for machines without a sound server. Ids are the PCM
// names of the device hints, names the first line of their descriptions;
// index -1 is "default", or ALSA's "null" PCM where "default" does not open.
// Paced by the engine like the PulseAudio device: non-blocking reads and
// writes each 10 ms; an overrun or underrun is recovered, a device gone is
// reported once.

#include <memory>
#include <string>
#include <vector>

#include "voice_engine/CaptureQueue.h"
#include "voice_engine/DeviceList.h"
#include "voice_engine/PacedAudioDevice.h"

typedef struct _snd_pcm snd_pcm_t;

namespace norv::voice {

class AlsaAudioDevice : public PacedAudioDevice {
 public:
  // Null when neither "default" nor "null" opens.
  static std::unique_ptr<AlsaAudioDevice> Create();
  ~AlsaAudioDevice() override;

  int16_t RecordingDevices() override;
  int16_t PlayoutDevices() override;
  int RecordingDeviceName(int index, char name[128], char guid[128]) override;
  int PlayoutDeviceName(int index, char name[128], char guid[128]) override;
  int SetRecordingDevice(int index) override;
  int SetPlayoutDevice(int index) override;

  // The PCMs whose hints allow that direction.
  static std::vector<DeviceList::Device> List(bool capture);

 protected:
  bool OpenCapture() override;
  void CloseCapture() override;
  bool Capture(int16_t* frame) override;
  bool OpenPlayout() override;
  void ClosePlayout() override;
  bool Play(const int16_t* frame) override;

 private:
  explicit AlsaAudioDevice(std::string defaultId);

  const std::string defaultId_;
  DeviceList sources_, sinks_;
  // Under the paced device's lock.
  snd_pcm_t* capture_ = nullptr;
  snd_pcm_t* playout_ = nullptr;
  CaptureQueue captured_;
};

}  // namespace norv::voice
