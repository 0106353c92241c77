/*
 * Plays and records mono 16-bit sound through ALSA for the paced audio device. Create probes for a
 * default id that opens, List turns ALSA's hints into selectable devices, and OpenCapture and
 * OpenPlayout open the selected id or else the default. Capture drains the PCM into a queue and
 * hands out one frame per call, while Play writes its frame straight to the PCM. Both return false
 * when their PCM is not open or an error could not be recovered.
 */
#include "voice_engine/AlsaAudioDevice.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>


namespace norv::voice {
namespace {

// 60 ms, room for six 10 ms frames.
constexpr unsigned kLatencyUs = 60'000;

std::string Hint(void* hint, const char* what) {
  // ALSA allocates the text and leaves it to the caller to free, hence the copy before the free.
  char* text = snd_device_name_get_hint(hint, what);
  if (!text) return {};
  std::string value = text;
  std::free(text);
  return value;
}

snd_pcm_t* Open(const std::string& id, bool capture) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that a busy device fails at once and later reads and writes return -EAGAIN
  // instead of stalling the engine's 10 ms step.
  if (snd_pcm_open(&pcm, id.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                   SND_PCM_NONBLOCK) < 0)
    return nullptr;
  // The 1 after the sample rate lets ALSA resample, so hardware that lacks this rate can still be
  // used.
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
  // snd_pcm_recover mends an interrupted call, an xrun and a suspend, and hands other errors back
  // unchanged, which makes the result false. The last argument keeps it from printing.
  return snd_pcm_recover(pcm, static_cast<int>(result), 1) == 0;
}

}  // namespace

std::vector<DeviceList::Device> AlsaAudioDevice::List(bool capture) {
  std::vector<DeviceList::Device> devices;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return devices;
  for (void** hint = hints; *hint; ++hint) {
    const std::string id = Hint(*hint, "NAME");
    const std::string io = Hint(*hint, "IOID");  // empty: both directions
    if (id.empty() || (!io.empty() && io != (capture ? "Input" : "Output"))) continue;
    std::string name = Hint(*hint, "DESC");
    // Without a line break find returns npos and the whole description is kept.
    name = name.substr(0, name.find('\n'));
    devices.push_back({id, name.empty() ? id : name});
  }
  snd_device_name_free_hint(hints);
  return devices;
}

std::unique_ptr<AlsaAudioDevice> AlsaAudioDevice::Create() {
  for (const char* id : {"default", "null"}) {
    // Only playback is probed, and the handle is closed again, so opening a capture on the same id
    // may still fail later.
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

int16_t AlsaAudioDevice::RecordingDevices() { return sources_.Replace(List(true)); }
int16_t AlsaAudioDevice::PlayoutDevices() { return sinks_.Replace(List(false)); }
int AlsaAudioDevice::RecordingDeviceName(int index, char name[128], char guid[128]) {
  return sources_.Name(index, defaultId_, name, guid);
}
int AlsaAudioDevice::PlayoutDeviceName(int index, char name[128], char guid[128]) {
  return sinks_.Name(index, defaultId_, name, guid);
}
int AlsaAudioDevice::SetRecordingDevice(int index) { return sources_.Select(index); }
int AlsaAudioDevice::SetPlayoutDevice(int index) { return sinks_.Select(index); }

bool AlsaAudioDevice::OpenCapture() {
  const std::string selected = sources_.Selected();
  // Samples left from an earlier capture must not be heard at the start of this one.
  captured_.Clear();
  capture_ = Open(selected.empty() ? defaultId_ : selected, true);
  // Started here rather than by the first read, so that samples gather from now on.
  if (capture_ && snd_pcm_start(capture_) < 0) CloseCapture();
  return capture_ != nullptr;
}

void AlsaAudioDevice::CloseCapture() {
  if (capture_) snd_pcm_close(capture_);
  capture_ = nullptr;
}

// Returns true even when no new samples have arrived; only a missing or unrecoverable PCM gives
// false.
bool AlsaAudioDevice::Capture(int16_t* frame) {
  if (!capture_) return false;
  // Zeroed: the null PCM reports frames it never writes.
  int16_t chunk[kFrameSamples] = {};
  // Bounded: a device without a clock of its own (the null PCM) never runs dry.
  while (!captured_.Full()) {
    const snd_pcm_sframes_t got = snd_pcm_readi(capture_, chunk, kFrameSamples);
    if (got == -EAGAIN || got == 0) break;
    if (got < 0) {
      if (!Recovered(capture_, got)) return false;
      // Recovery from an overrun leaves the PCM prepared but not running. Without this start no
      // more samples would come in; they are read from the next step on.
      snd_pcm_start(capture_);
      break;
    }
    captured_.Append(chunk, static_cast<size_t>(got));
  }
  captured_.Take(frame, kFrameSamples);
  return true;
}

bool AlsaAudioDevice::OpenPlayout() {
  const std::string selected = sinks_.Selected();
  playout_ = Open(selected.empty() ? defaultId_ : selected, false);
  return playout_ != nullptr;
}

void AlsaAudioDevice::ClosePlayout() {
  if (playout_) snd_pcm_close(playout_);
  playout_ = nullptr;
}

bool AlsaAudioDevice::Play(const int16_t* frame) {
  if (!playout_) return false;
  // A short write counts as success too, and the samples that did not fit are dropped.
  const snd_pcm_sframes_t written = snd_pcm_writei(playout_, frame, kFrameSamples);
  // A full buffer drops the frame, as the PulseAudio device does.
  if (written >= 0 || written == -EAGAIN) return true;
  return Recovered(playout_, written);
}

}  // namespace norv::voice
