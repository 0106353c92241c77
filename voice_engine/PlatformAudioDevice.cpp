/*
 * Tries PulseAudio first and falls back to the null device when Create returns null for want of a
 * connection, so the caller gets a device object either way.
 */
#include "voice_engine/PlatformAudioDevice.h"

#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/VoiceTrace.h"

namespace norv::voice {

std::unique_ptr<webrtc::AudioDeviceModule> CreatePlatformAudioDevice() {
  if (auto pulse = PulseAudioDevice::Create()) {
    NORV_VOICE_TRACE(webrtc::kTraceStateInfo, "device", "audio devices of the PulseAudio server");
    return pulse;
  }
  NORV_VOICE_TRACE(webrtc::kTraceWarning, "device", "no sound server answers: null audio device");
  return std::make_unique<NullAudioDevice>();
}

}  // namespace norv::voice
