/*
 * Plays and records through a PulseAudio server, whose replies arrive on the client library's own
 * loop thread. Each request is made blocking: the caller takes the loop's lock, starts the
 * operation and waits until a callback signals. Device lists, the choice of microphone and the
 * volumes are built on such requests, while Capture and Play only move what the stream buffers
 * hold or accept at that moment. The base class calls the stream hooks under its own mutex, so
 * that lock is taken before the loop's.
 */
#include "voice_engine/PulseAudioDevice.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/PulseLoopLock.h"


namespace norv::voice {
namespace {

constexpr size_t kFrameBytes = PacedAudioDevice::kFrameSamples * sizeof(int16_t);

using LoopLock = plat::PulseLoopLock;

void SignalContext(pa_context*, void* loop) {
  // Wakes the thread waiting in Connect, which then reads the state itself. The 0 means that the
  // loop's thread does not wait for the woken one.
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void SignalStream(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// What a listing callback needs. It lives on the stack of the waiting caller, so the caller must
// not return before the operation has ended; Finish sees to that.
struct Listing {
  pa_threaded_mainloop* loop;
  std::vector<DeviceList::Device>* devices;
  std::string* defaultId;
  bool sources;
  bool failed = false;
};

template <typename Info>
void AddDevice(const Info* info, int eol, Listing& listing, bool monitor) {
  // PulseAudio calls once per device with eol 0, then once more with a positive eol at the end or
  // a negative one on error. Only that last call wakes the waiter.
  if (eol < 0) listing.failed = true;
  if (eol == 0 && info && !monitor)
    listing.devices->push_back({info->name ? info->name : "", info->description ? info->description : ""});
  if (eol != 0) pa_threaded_mainloop_signal(listing.loop, 0);
}

void AddSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  // info is null in the closing call, hence the test before the field is read. A source that
  // monitors a sink carries what is being played, so it is left out of the microphones.
  AddDevice(info, eol, *static_cast<Listing*>(data), info && info->monitor_of_sink != PA_INVALID_INDEX);
}

void AddSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  AddDevice(info, eol, *static_cast<Listing*>(data), false);
}

void TakeDefaults(pa_context*, const pa_server_info* info, void* data) {
  auto& listing = *static_cast<Listing*>(data);
  // Without info the default stays empty, as List cleared it.
  if (info) {
    const char* name = listing.sources ? info->default_source_name : info->default_sink_name;
    *listing.defaultId = name ? name : "";
  }
  pa_threaded_mainloop_signal(listing.loop, 0);
}

// Waits, with the loop's lock held, for an operation the context's end
// also ends.
bool Finish(pa_threaded_mainloop* loop, pa_operation* operation) {
  // A request that could not even be sent has no operation to wait for.
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  // An operation cancelled by the loss of the connection has left the running state too, but is
  // not done.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

// The answer to one volume request, on the waiting caller's stack like Listing. ok starts false,
// so a reply that names no device counts as a failure.
struct Outcome {
  pa_threaded_mainloop* loop;
  bool ok = false;
  pa_volume_t volume = PA_VOLUME_MUTED;
};

void TakeSuccess(pa_context*, int success, void* data) {
  auto& outcome = *static_cast<Outcome*>(data);
  outcome.ok = success != 0;
  pa_threaded_mainloop_signal(outcome.loop, 0);
}

template <typename Info>
void TakeVolume(const Info* info, int eol, Outcome& outcome) {
  if (eol == 0 && info) {
    outcome.ok = true;
    // The channels may differ in level; the loudest stands for the device.
    outcome.volume = pa_cvolume_max(&info->volume);
  }
  if (eol != 0) pa_threaded_mainloop_signal(outcome.loop, 0);
}

void TakeSourceVolume(pa_context*, const pa_source_info* info, int eol, void* data) {
  TakeVolume(info, eol, *static_cast<Outcome*>(data));
}

void TakeSinkVolume(pa_context*, const pa_sink_info* info, int eol, void* data) {
  TakeVolume(info, eol, *static_cast<Outcome*>(data));
}

}  // namespace

std::unique_ptr<PulseAudioDevice> PulseAudioDevice::Create() {
  std::unique_ptr<PulseAudioDevice> device(new PulseAudioDevice());
  // A half-made connection is cleaned up by the destructor, which tests each handle before using
  // it.
  if (!device->Connect()) return nullptr;
  return device;
}

PulseAudioDevice::PulseAudioDevice() : PacedAudioDevice("pulse") {}

bool PulseAudioDevice::Connect() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "norv voice");
  if (!context_) return false;
  // Set before connecting, so that no state change passes without a signal.
  pa_context_set_state_callback(context_, SignalContext, loop_);
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  LoopLock lock(loop_);
  // Without autospawn a missing server makes this fail instead of starting one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    // The wait releases the loop's lock while it sleeps. It may also wake for other reasons, so
    // the loop reads the state again.
    pa_threaded_mainloop_wait(loop_);
  }
}

PulseAudioDevice::~PulseAudioDevice() {
  if (loop_) {
    {
      LoopLock lock(loop_);
      CloseStream(capture_);
      CloseStream(playout_);
      if (context_) {
        // Detached first, so that the disconnect below signals nobody.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
    }
    // Must run without the loop's lock: it joins the loop's thread, which may need the lock to
    // finish.
    pa_threaded_mainloop_stop(loop_);
  }
  // The thread is gone, so the context can be released without a lock; the loop goes last because
  // the context uses its API.
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseAudioDevice::List(bool sources, std::vector<DeviceList::Device>& devices, std::string& defaultId) {
  devices.clear();
  defaultId.clear();
  LoopLock lock(loop_);
  // A lost connection shows here. Nothing in this class connects again.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
  Listing listing{loop_, &devices, &defaultId, sources};
  const bool listed = Finish(loop_, sources ? pa_context_get_source_info_list(context_, AddSource, &listing)
                                            : pa_context_get_sink_info_list(context_, AddSink, &listing));
  if (!listed || listing.failed) return false;
  // Only the default's name is asked for now; the devices found above stay as they are.
  Listing defaults{loop_, &devices, &defaultId, sources};
  return Finish(loop_, pa_context_get_server_info(context_, TakeDefaults, &defaults));
}

int16_t PulseAudioDevice::Count(bool sources) {
  std::vector<DeviceList::Device> devices;
  std::string defaultId;
  const bool listed = List(sources, devices, defaultId);
  const int16_t count = (sources ? sources_ : sinks_).Replace(std::move(devices));
  return listed ? count : -1;
}

int PulseAudioDevice::Name(bool sources, int index, char name[128], char guid[128]) {
  DeviceList& list = sources ? sources_ : sinks_;
  // Any other index refers to the list kept from an earlier query, so the numbers a caller counted
  // keep their meaning.
  if (index != -1) return list.Name(index, "", name, guid);
  // The default is asked afresh: the server may have changed it.
  std::vector<DeviceList::Device> devices;
  std::string defaultId;
  if (!List(sources, devices, defaultId) || defaultId.empty()) return -1;
  // A server without a microphone names a speaker's monitor its default
  // source: that is no microphone.
  if (sources && !Listed(devices, defaultId)) return -1;
  list.Replace(std::move(devices));
  return list.Name(-1, defaultId, name, guid);
}

bool PulseAudioDevice::Listed(const std::vector<DeviceList::Device>& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const DeviceList::Device& device) { return device.id == id; });
}

bool PulseAudioDevice::Microphone(std::string& id) {
  // An explicit choice wins over the server's default. The result has three cases: false when the
  // server cannot be asked, true with an empty id when there is no microphone, true with a name
  // otherwise.
  id = sources_.Selected();
  if (!id.empty()) return true;
  std::vector<DeviceList::Device> devices;
  std::string defaultId;
  if (!List(true, devices, defaultId)) return false;
  if (Listed(devices, defaultId)) id = defaultId;
  return true;
}

int16_t PulseAudioDevice::RecordingDevices() { return Count(true); }
int16_t PulseAudioDevice::PlayoutDevices() { return Count(false); }
int PulseAudioDevice::RecordingDeviceName(int index, char name[128], char guid[128]) {
  return Name(true, index, name, guid);
}
int PulseAudioDevice::PlayoutDeviceName(int index, char name[128], char guid[128]) {
  return Name(false, index, name, guid);
}
// An open stream keeps its device: the choice is read when a stream is opened and when a volume is
// set or read.
int PulseAudioDevice::SetRecordingDevice(int index) { return sources_.Select(index); }
int PulseAudioDevice::SetPlayoutDevice(int index) { return sinks_.Select(index); }

pa_stream* PulseAudioDevice::OpenStream(bool capture, const std::string& device) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, 1};
  LoopLock lock(loop_);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return nullptr;
  pa_stream* stream = pa_stream_new(context_, capture ? "capture" : "playout", &spec, nullptr);
  if (!stream) return nullptr;
  pa_stream_set_state_callback(stream, SignalStream, loop_);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // 6 * 960 bytes are 60 ms of playout. The fields set to -1 leave the value to the server.
  attr.tlength = 6 * kFrameBytes;  // room for a late engine tick
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // Asks for captured audio in pieces of 10 ms, one engine tick each.
  attr.fragsize = kFrameBytes;
  // A stream whose device goes away must fail rather than move elsewhere.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  // A null name lets the server choose its default device.
  const char* name = device.empty() ? nullptr : device.c_str();
  // Installed before connecting, so that the first delivery cannot be missed.
  if (capture) pa_stream_set_read_callback(stream, FirstDelivery, this);
  const int connected = capture ? pa_stream_connect_record(stream, name, &attr, flags)
                                : pa_stream_connect_playback(stream, name, &attr, flags, nullptr, nullptr);
  if (connected == 0) {
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return stream;
      if (!PA_STREAM_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
  }
  // Reached when the connect call fails or the stream ends before it is ready; the loop's lock is
  // still held, as CloseStream requires.
  CloseStream(stream);
  return nullptr;
}

// On the loop's thread: once per capture stream.
void PulseAudioDevice::FirstDelivery(pa_stream* stream, size_t, void* device) {
  // Removing itself makes this a single notice; later audio is fetched by Capture's polling.
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  static_cast<PulseAudioDevice*>(device)->CaptureDelivered();
}

// With the loop's lock held.
void PulseAudioDevice::CloseStream(pa_stream*& stream) {
  if (!stream) return;
  // The callbacks go before the disconnect, so none reaches the device for a stream being closed.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  // A stream that has failed or ended has nothing left to disconnect, but its reference must still
  // be given back.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  // The caller's own pointer is cleared, so closing twice does nothing.
  stream = nullptr;
}

bool PulseAudioDevice::OpenCapture() {
  // Samples left from an earlier stream must not begin the new recording.
  captured_.Clear();
  // Named: the server would take a speaker's monitor for the default.
  std::string microphone;
  if (!Microphone(microphone) || microphone.empty()) return false;
  capture_ = OpenStream(true, microphone);
  return capture_ != nullptr;
}

void PulseAudioDevice::CloseCapture() {
  LoopLock lock(loop_);
  CloseStream(capture_);
}

bool PulseAudioDevice::Capture(int16_t* frame) {
  {
    LoopLock lock(loop_);
    if (!capture_ || pa_stream_get_state(capture_) != PA_STREAM_READY) return false;
    // Takes everything that has arrived, not just one frame, so that a late tick leaves no backlog
    // in the server's buffer.
    while (pa_stream_readable_size(capture_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(capture_, &data, &bytes) < 0) return false;
      if (bytes == 0) break;
      captured_.Append(static_cast<const int16_t*>(data), bytes / sizeof(int16_t));
      // Each peeked piece must be dropped before the next peek, which would otherwise return the
      // same one.
      pa_stream_drop(capture_);
    }
  }
  // The loop's lock is no longer needed: the base's mutex guards captured_. Too few samples are no
  // failure; only a lost stream or a failed peek is.
  captured_.Take(frame, kFrameSamples);
  return true;
}

bool PulseAudioDevice::OpenPlayout() {
  // With no sink chosen the name is empty, which OpenStream turns into the server's default.
  playout_ = OpenStream(false, sinks_.Selected());
  return playout_ != nullptr;
}

void PulseAudioDevice::ClosePlayout() {
  LoopLock lock(loop_);
  CloseStream(playout_);
}

bool PulseAudioDevice::Play(const int16_t* frame) {
  LoopLock lock(loop_);
  if (!playout_ || pa_stream_get_state(playout_) != PA_STREAM_READY) return false;
  // A full buffer means the engine's clock runs ahead of the sink's: drop the frame.
  if (pa_stream_writable_size(playout_) < kFrameBytes) return true;
  // With no free callback PulseAudio copies the samples, so the caller may reuse the frame at
  // once.
  return pa_stream_write(playout_, frame, kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
}

bool PulseAudioDevice::Target(bool source, std::string& name) {
  // A source's name may come back empty with success; a sink's does not, thanks to the placeholder
  // below, which the server resolves.
  if (source) return Microphone(name);
  name = sinks_.Selected();
  if (name.empty()) name = "@DEFAULT_SINK@";
  return true;
}

int PulseAudioDevice::SetVolume(bool source, uint32_t volume) {
  if (volume > 255) return -1;
  std::string name;
  if (!Target(source, name)) return -1;
  // Without a microphone there is no volume to set (a call without one may
  // still be given a gain).
  if (name.empty()) return 0;
  pa_cvolume levels;
  // Maps 0..255 onto 0..PA_VOLUME_NORM (65536), rounded: 128 gives 8388735 / 255 = 32897, and
  // GetVolume turns that back into 128. The single channel's level applies to all channels of the
  // device.
  pa_cvolume_set(&levels, 1, static_cast<pa_volume_t>((uint64_t{volume} * PA_VOLUME_NORM + 127) / 255));
  LoopLock lock(loop_);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return -1;
  Outcome outcome{loop_};
  const bool done =
      Finish(loop_, source ? pa_context_set_source_volume_by_name(context_, name.c_str(), &levels, TakeSuccess, &outcome)
                           : pa_context_set_sink_volume_by_name(context_, name.c_str(), &levels, TakeSuccess, &outcome));
  // The request must have completed and the server must have accepted it.
  return done && outcome.ok ? 0 : -1;
}

int PulseAudioDevice::GetVolume(bool source, uint32_t* volume) {
  if (!volume) return -1;
  std::string name;
  // Unlike setting, reading without a microphone fails, as there is no value to report.
  if (!Target(source, name) || name.empty()) return -1;
  LoopLock lock(loop_);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return -1;
  Outcome outcome{loop_};
  const bool done =
      Finish(loop_, source ? pa_context_get_source_info_by_name(context_, name.c_str(), TakeSourceVolume, &outcome)
                           : pa_context_get_sink_info_by_name(context_, name.c_str(), TakeSinkVolume, &outcome));
  if (!done || !outcome.ok) return -1;
  // The server allows levels above normal: 98304, one and a half times normal, scales to 383 and
  // is capped at 255.
  const uint64_t scaled = (uint64_t{outcome.volume} * 255 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
  *volume = static_cast<uint32_t>(std::min<uint64_t>(scaled, 255));
  return 0;
}

int PulseAudioDevice::SetMicrophoneVolume(uint32_t volume) { return SetVolume(true, volume); }
int PulseAudioDevice::MicrophoneVolume(uint32_t* volume) { return GetVolume(true, volume); }
int PulseAudioDevice::SetSpeakerVolume(uint32_t volume) { return SetVolume(false, volume); }
int PulseAudioDevice::SpeakerVolume(uint32_t* volume) { return GetVolume(false, volume); }

}  // namespace norv::voice
