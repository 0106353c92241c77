#pragma once
// The audio device an engine gets unless a test chooses one. PulseAudio
// forces a sound server and ALSA forces ALSA (null when they fail); any
// other layer takes PulseAudio when a server answers, else ALSA when its
// default device opens, else the null device. The choice is traced.

#include <memory>

#include <webrtc/common_types.h>

#include "voice_engine/AudioDeviceModule.h"

namespace norv::voice {

std::unique_ptr<webrtc::AudioDeviceModule> CreatePlatformAudioDevice(
    webrtc::AudioLayers layer = webrtc::kAudioPlatformDefault);

}  // namespace norv::voice
