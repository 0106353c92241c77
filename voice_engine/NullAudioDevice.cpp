/*
 * Fills each capture frame with zeros and reports the capture alive.
 */
#include "voice_engine/NullAudioDevice.h"

#include <algorithm>

namespace norv::voice {

bool NullAudioDevice::Capture(int16_t* frame) {
  std::fill(frame, frame + kFrameSamples, 0);
  return true;
}

}  // namespace norv::voice
