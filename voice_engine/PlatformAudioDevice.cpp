#include "voice_engine/PlatformAudioDevice.h"

#include "voice_engine/AlsaAudioDevice.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/VoiceTrace.h"

namespace norv::voice {

std::unique_ptr<webrtc::AudioDeviceModule> CreatePlatformAudioDevice(webrtc::AudioLayers layer) {
  if (layer == webrtc::kAudioWindowsWave || layer == webrtc::kAudioWindowsCore)
    NORV_VOICE_TRACE(webrtc::kTraceWarning, "device", "no such audio layer here: the platform's default");
  if (layer != webrtc::kAudioLinuxAlsa) {
    if (auto pulse = PulseAudioDevice::Create()) {
      NORV_VOICE_TRACE(webrtc::kTraceStateInfo, "device", "audio devices of the PulseAudio server");
      return pulse;
    }
    if (layer == webrtc::kAudioLinuxPulse) {
      NORV_VOICE_TRACE(webrtc::kTraceError, "device", "no PulseAudio server answers");
      return nullptr;
    }
  }
  if (auto alsa = AlsaAudioDevice::Create()) {
    NORV_VOICE_TRACE(webrtc::kTraceStateInfo, "device", "audio devices of ALSA");
    return alsa;
  }
  if (layer == webrtc::kAudioLinuxAlsa) {
    NORV_VOICE_TRACE(webrtc::kTraceError, "device", "no ALSA device opens");
    return nullptr;
  }
  NORV_VOICE_TRACE(webrtc::kTraceWarning, "device", "no sound server answers: null audio device");
  return std::make_unique<NullAudioDevice>();
}

}  // namespace norv::voice
