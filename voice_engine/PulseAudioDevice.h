#pragma once
// Devices of a PulseAudio server, through its client library on a threaded
// main loop of our own. Ids are source and sink names, names their
// descriptions; monitors are left out; index -1 is the server's default.
// The engine paces the device: each 10 ms it takes what the capture stream
// gathered and writes one frame to the playout stream. A stream that fails
// or whose device goes away stops that direction and is reported once.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  struct Device {
    std::string id, name;
  };

 protected:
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
  bool List(bool sources, std::vector<Device>& devices, std::string& defaultId);
  int16_t Count(bool sources);
  int Name(bool sources, int index, char name[128], char guid[128]);
  int Select(bool sources, int index);
  pa_stream* OpenStream(bool capture, const std::string& device);
  void CloseStream(pa_stream*& stream);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex devicesMutex_;
  std::vector<Device> sources_, sinks_;
  std::string sourceId_, sinkId_;  // empty: the default
  // Under the paced device's lock.
  pa_stream* capture_ = nullptr;
  pa_stream* playout_ = nullptr;
  std::vector<int16_t> captured_;
};

}  // namespace norv::voice
