#pragma once
// Test-only choices of the engines created after the call: the audio device
// module (instead of the platform's) and the clock. Empty values restore
// the defaults.

#include <functional>
#include <memory>

namespace webrtc {
class AudioDeviceModule;
}

namespace norv::voice {

class VoiceClock;

using AudioDeviceFactory = std::function<std::unique_ptr<webrtc::AudioDeviceModule>()>;

void SetAudioDeviceFactoryForTesting(AudioDeviceFactory factory);
void SetVoiceClockForTesting(std::shared_ptr<VoiceClock> clock);

}  // namespace norv::voice
