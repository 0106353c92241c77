#include "voice_engine/NullAudioDevice.h"

#include <algorithm>

namespace norv::voice {

void NullAudioDevice::Capture(int16_t* frame) { std::fill(frame, frame + kFrameSamples, 0); }

}  // namespace norv::voice
