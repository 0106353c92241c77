#pragma once
// Devices of a PulseAudio server, through its client library on a threaded
// main loop of our own. Ids are source and sink names, names their
// descriptions; monitors are left out; index -1 is the server's default.
// The engine paces the device: each 10 ms it takes what the capture stream
// gathered and writes one frame to the playout stream. A capture stream's
// first delivery is told to the engine, so that its steps follow the
// source's. A sink's monitor is never a microphone, also not as the
// server's default. A stream that fails or whose device goes away stops that
// direction and is reported once.
// Volumes are the devices' own, as the server's tools show them.

#include <memory>
#include <string>
#include <vector>

#include "voice_engine/CaptureQueue.h"
#include "voice_engine/DeviceList.h"
#include "voice_engine/PacedAudioDevice.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace norv::voice {

class PulseAudioDevice : public PacedAudioDevice {
 public:
  // Null when no server answers.
  static std::unique_ptr<PulseAudioDevice> Create();
  ~PulseAudioDevice() override;

  int16_t RecordingDevices() override;
  int16_t PlayoutDevices() override;
  int RecordingDeviceName(int index, char name[128], char guid[128]) override;
  int PlayoutDeviceName(int index, char name[128], char guid[128]) override;
  int SetRecordingDevice(int index) override;
  int SetPlayoutDevice(int index) override;
  // The selected (or default) source's and sink's own volumes, 0-255 over
  // silence to the server's normal volume.
  int SetMicrophoneVolume(uint32_t volume) override;
  int MicrophoneVolume(uint32_t* volume) override;
  int SetSpeakerVolume(uint32_t volume) override;
  int SpeakerVolume(uint32_t* volume) override;

 protected:
  bool SoftwareVolume() const override { return false; }
  bool OpenCapture() override;
  void CloseCapture() override;
  bool Capture(int16_t* frame) override;
  bool OpenPlayout() override;
  void ClosePlayout() override;
  bool Play(const int16_t* frame) override;

 private:
  PulseAudioDevice();
  bool Connect();
  // The server's devices now, and its default's id; false when it is gone.
  bool List(bool sources, std::vector<DeviceList::Device>& devices, std::string& defaultId);
  int16_t Count(bool sources);
  int Name(bool sources, int index, char name[128], char guid[128]);
  int SetVolume(bool source, uint32_t volume);
  int GetVolume(bool source, uint32_t* volume);
  // The selected device's name, or the server's name for its default; for
  // a source the microphone's, empty when there is none. False when the
  // server cannot be asked.
  bool Target(bool source, std::string& name);
  // The selected source, else the default one unless it is a monitor; empty
  // when there is no microphone. False when the server cannot be asked.
  bool Microphone(std::string& id);
  static bool Listed(const std::vector<DeviceList::Device>& devices, const std::string& id);
  pa_stream* OpenStream(bool capture, const std::string& device);
  void CloseStream(pa_stream*& stream);
  static void FirstDelivery(pa_stream* stream, size_t bytes, void* device);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  DeviceList sources_, sinks_;
  // Under the paced device's lock.
  pa_stream* capture_ = nullptr;
  pa_stream* playout_ = nullptr;
  CaptureQueue captured_;
};

}  // namespace norv::voice
