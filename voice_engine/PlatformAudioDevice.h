#pragma once
// The audio device an engine gets unless a test chooses one: PulseAudio
// when a server answers, else the null device. The choice is traced.

#include <memory>

#include "voice_engine/AudioDeviceModule.h"

namespace norv::voice {

std::unique_ptr<webrtc::AudioDeviceModule> CreatePlatformAudioDevice();

}  // namespace norv::voice
