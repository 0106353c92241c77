#pragma once
// Test-only choices of the engines created after the call: the audio device
// module (instead of the platform's) and the clock. Empty values restore
// the defaults. And a test's view of the capture, for every engine.

#include <cstddef>
#include <cstdint>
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

// Sees each 10 ms frame as a sending channel takes it from the capture,
// before the channel's own processing, on the engine's timer thread. Null
// removes it; unset, a frame costs one atomic load.
using CapturedFrameHook = void (*)(int channel, const int16_t* samples, size_t count);
void SetCapturedFrameHookForTesting(CapturedFrameHook hook);

}  // namespace norv::voice
