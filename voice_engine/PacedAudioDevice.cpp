/*
 * Runs both directions of a device from one 10 ms tick. Each direction goes from ready (Init opens
 * it) to running (Start) and back to neither (Stop, or a failed Capture or Play), so Start without
 * Init fails. The state, the volumes and the subclass's hooks are guarded by one mutex, which
 * Process10ms releases whenever it calls the engine.
 */
#include "voice_engine/PacedAudioDevice.h"

#include <cstdio>
#include <cstring>

#include "voice_engine/DeviceText.h"

namespace norv::voice {
namespace {

void Scale(int16_t* frame, size_t count, uint32_t volume) {
  if (volume >= 255) return;
  // The product is formed in int, so it cannot overflow; 1000 at volume 128 becomes 128000 / 255 =
  // 501.
  for (size_t i = 0; i < count; ++i) frame[i] = static_cast<int16_t>(frame[i] * static_cast<int>(volume) / 255);
}

}  // namespace

int PacedAudioDevice::DeviceName(int index, char name[128], char guid[128]) const {
  // There is a single device: index 0, or -1 for the default. Its name serves as its guid too.
  if (index != 0 && index != -1) return -1;
  CopyDeviceText(name, name_);
  CopyDeviceText(guid, name_);
  return 0;
}

int PacedAudioDevice::RecordingDeviceName(int index, char name[128], char guid[128]) {
  return DeviceName(index, name, guid);
}

int PacedAudioDevice::PlayoutDeviceName(int index, char name[128], char guid[128]) {
  return DeviceName(index, name, guid);
}

int PacedAudioDevice::InitRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Init succeeds without opening the capture again.
  if (recordingReady_) return 0;
  recordingReady_ = OpenCapture();
  return recordingReady_ ? 0 : -1;
}

int PacedAudioDevice::StartRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recordingReady_) return -1;
  recording_ = true;
  return 0;
}

int PacedAudioDevice::StopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closes a capture that was opened but never started, too. Readiness goes with it, so the next
  // Start needs a new Init.
  if (recordingReady_) CloseCapture();
  recording_ = recordingReady_ = false;
  return 0;
}

int PacedAudioDevice::InitPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (playoutReady_) return 0;
  playoutReady_ = OpenPlayout();
  return playoutReady_ ? 0 : -1;
}

int PacedAudioDevice::StartPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!playoutReady_) return -1;
  playing_ = true;
  return 0;
}

int PacedAudioDevice::StopPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (playoutReady_) ClosePlayout();
  playing_ = playoutReady_ = false;
  return 0;
}

int PacedAudioDevice::SetMicrophoneVolume(uint32_t volume) {
  if (volume > 255) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  micVolume_ = volume;
  return 0;
}

int PacedAudioDevice::MicrophoneVolume(uint32_t* volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  *volume = micVolume_;
  return 0;
}

int PacedAudioDevice::SetSpeakerVolume(uint32_t volume) {
  if (volume > 255) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  speakerVolume_ = volume;
  return 0;
}

int PacedAudioDevice::SpeakerVolume(uint32_t* volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  *volume = speakerVolume_;
  return 0;
}

void PacedAudioDevice::RegisterAudioCallback(webrtc::AudioTransportCb* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

void PacedAudioDevice::CaptureDelivered() {
  // Takes no lock: a subclass may get here from another thread while OpenCapture holds the mutex
  // and waits for that thread. The atomic pointer makes the read possible.
  if (webrtc::AudioTransportCb* callback = callback_.load()) callback->CaptureDelivered();
}

void PacedAudioDevice::RegisterErrorObserver(webrtc::AudioDeviceErrorObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_ = observer;
}

void PacedAudioDevice::Process10ms() {
  int16_t frame[kFrameSamples];
  webrtc::AudioTransportCb* callback;
  webrtc::AudioDeviceErrorObserver* errors;
  bool recording, playing, captureLost = false, playoutLost = false;
  const bool software = SoftwareVolume();
  {
    // The callbacks and states are copied under the lock and used after its release.
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
    errors = errors_;
    recording = recording_;
    playing = playing_;
    if (recording && !Capture(frame)) {
      CloseCapture();
      // Clearing the local flag as well keeps the unfilled frame from being scaled or delivered.
      recording = recording_ = recordingReady_ = false;
      captureLost = true;
    }
    if (recording && software) Scale(frame, kFrameSamples, micVolume_);
  }
  // The engine's callbacks run without the device's lock: they may stop the device.
  if (captureLost && errors) errors->OnErrorIsReported(webrtc::AudioDeviceErrorObserver::kRecordingError);
  if (callback && recording) callback->RecordedDataIsAvailable(frame, kFrameSamples, 1, kSampleRate);
  if (!callback || !playing) return;
  // The same buffer now carries playout; the recorded samples have been handed over by then.
  callback->NeedMorePlayData(kFrameSamples, 1, kSampleRate, frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (software) Scale(frame, kFrameSamples, speakerVolume_);
    // playing_ is read again because StopPlayout may have closed the device while the callback
    // filled the frame.
    if (playing_ && !Play(frame)) {
      ClosePlayout();
      playing_ = playoutReady_ = false;
      playoutLost = true;
    }
  }
  if (playoutLost && errors) errors->OnErrorIsReported(webrtc::AudioDeviceErrorObserver::kPlayoutError);
}

}  // namespace norv::voice
