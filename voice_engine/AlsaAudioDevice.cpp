#include "voice_engine/AlsaAudioDevice.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "voice_engine/DeviceText.h"

namespace norv::voice {
namespace {

constexpr unsigned kLatencyUs = 60'000;
constexpr size_t kMaxCapturedSamples = 10 * PacedAudioDevice::kFrameSamples;

std::string Hint(void* hint, const char* what) {
  char* text = snd_device_name_get_hint(hint, what);
  if (!text) return {};
  std::string value = text;
  std::free(text);
  return value;
}

snd_pcm_t* Open(const std::string& id, bool capture) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, id.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                   SND_PCM_NONBLOCK) < 0)
    return nullptr;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                         PacedAudioDevice::kSampleRate, 1, kLatencyUs) < 0 ||
      snd_pcm_prepare(pcm) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// A device gone ends the stream; an xrun is recovered.
bool Recovered(snd_pcm_t* pcm, long result) {
  if (result == -ENODEV || result == -EBADFD) return false;
  return snd_pcm_recover(pcm, static_cast<int>(result), 1) == 0;
}

}  // namespace

std::vector<AlsaAudioDevice::Device> AlsaAudioDevice::List(bool capture) {
  std::vector<Device> devices;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return devices;
  for (void** hint = hints; *hint; ++hint) {
    const std::string id = Hint(*hint, "NAME");
    const std::string io = Hint(*hint, "IOID");  // empty: both directions
    if (id.empty() || (!io.empty() && io != (capture ? "Input" : "Output"))) continue;
    std::string name = Hint(*hint, "DESC");
    name = name.substr(0, name.find('\n'));
    devices.push_back({id, name.empty() ? id : name});
  }
  snd_device_name_free_hint(hints);
  return devices;
}

std::unique_ptr<AlsaAudioDevice> AlsaAudioDevice::Create() {
  for (const char* id : {"default", "null"}) {
    if (snd_pcm_t* pcm = Open(id, false)) {
      snd_pcm_close(pcm);
      return std::unique_ptr<AlsaAudioDevice>(new AlsaAudioDevice(id));
    }
  }
  return nullptr;
}

AlsaAudioDevice::AlsaAudioDevice(std::string defaultId) : PacedAudioDevice("alsa"), defaultId_(std::move(defaultId)) {}

AlsaAudioDevice::~AlsaAudioDevice() {
  if (capture_) snd_pcm_close(capture_);
  if (playout_) snd_pcm_close(playout_);
}

int16_t AlsaAudioDevice::RecordingDevices() {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  sources_ = List(true);
  return static_cast<int16_t>(std::min<size_t>(sources_.size(), INT16_MAX));
}

int16_t AlsaAudioDevice::PlayoutDevices() {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  sinks_ = List(false);
  return static_cast<int16_t>(std::min<size_t>(sinks_.size(), INT16_MAX));
}

int AlsaAudioDevice::Name(bool capture, int index, char name[128], char guid[128]) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  const auto& devices = capture ? sources_ : sinks_;
  if (index == -1) {
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const Device& device) { return device.id == defaultId_; });
    CopyDeviceText(name, found != devices.end() ? found->name : defaultId_);
    CopyDeviceText(guid, defaultId_);
    return 0;
  }
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return -1;
  CopyDeviceText(name, devices[index].name);
  CopyDeviceText(guid, devices[index].id);
  return 0;
}

int AlsaAudioDevice::Select(bool capture, int index) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  const auto& devices = capture ? sources_ : sinks_;
  std::string& selected = capture ? sourceId_ : sinkId_;
  if (index == -1) {
    selected.clear();
    return 0;
  }
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return -1;
  selected = devices[index].id;
  return 0;
}

int AlsaAudioDevice::RecordingDeviceName(int index, char name[128], char guid[128]) {
  return Name(true, index, name, guid);
}
int AlsaAudioDevice::PlayoutDeviceName(int index, char name[128], char guid[128]) {
  return Name(false, index, name, guid);
}
int AlsaAudioDevice::SetRecordingDevice(int index) { return Select(true, index); }
int AlsaAudioDevice::SetPlayoutDevice(int index) { return Select(false, index); }

bool AlsaAudioDevice::OpenCapture() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    id = sourceId_.empty() ? defaultId_ : sourceId_;
  }
  captured_.clear();
  capture_ = Open(id, true);
  if (capture_ && snd_pcm_start(capture_) < 0) CloseCapture();
  return capture_ != nullptr;
}

void AlsaAudioDevice::CloseCapture() {
  if (capture_) snd_pcm_close(capture_);
  capture_ = nullptr;
}

bool AlsaAudioDevice::Capture(int16_t* frame) {
  if (!capture_) return false;
  // Zeroed: the null PCM reports frames it never writes.
  int16_t chunk[kFrameSamples] = {};
  // Bounded: a device without a clock of its own (the null PCM) never runs dry.
  while (captured_.size() < kMaxCapturedSamples) {
    const snd_pcm_sframes_t got = snd_pcm_readi(capture_, chunk, kFrameSamples);
    if (got == -EAGAIN || got == 0) break;
    if (got < 0) {
      if (!Recovered(capture_, got)) return false;
      snd_pcm_start(capture_);
      break;
    }
    captured_.insert(captured_.end(), chunk, chunk + got);
  }
  if (captured_.size() > kMaxCapturedSamples)
    captured_.erase(captured_.begin(), captured_.end() - kMaxCapturedSamples);
  if (captured_.size() < kFrameSamples) {
    std::fill(frame, frame + kFrameSamples, 0);
    return true;
  }
  std::copy(captured_.begin(), captured_.begin() + kFrameSamples, frame);
  captured_.erase(captured_.begin(), captured_.begin() + kFrameSamples);
  return true;
}

bool AlsaAudioDevice::OpenPlayout() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    id = sinkId_.empty() ? defaultId_ : sinkId_;
  }
  playout_ = Open(id, false);
  return playout_ != nullptr;
}

void AlsaAudioDevice::ClosePlayout() {
  if (playout_) snd_pcm_close(playout_);
  playout_ = nullptr;
}

bool AlsaAudioDevice::Play(const int16_t* frame) {
  if (!playout_) return false;
  const snd_pcm_sframes_t written = snd_pcm_writei(playout_, frame, kFrameSamples);
  // A full buffer drops the frame, as the PulseAudio device does.
  if (written >= 0 || written == -EAGAIN) return true;
  return Recovered(playout_, written);
}

}  // namespace norv::voice
