/*
 * Encodes each sample by itself, with no state between calls. The sample count is also the byte
 * count, hence its check against kMaxPayload.
 */
#include "voice_engine/G711AudioEncoder.h"

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

namespace norv::voice {

int G711AudioEncoder::Encode(const int16_t* samples, size_t count, uint8_t* out) {
  if (count > kMaxPayload) return -1;
  if (ulaw_) {
    for (size_t i = 0; i < count; ++i) out[i] = linear_to_ulaw(samples[i]);
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = linear_to_alaw(samples[i]);
  }
  return static_cast<int>(count);
}

}  // namespace norv::voice
