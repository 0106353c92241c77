/*
 * Wraps one encoder state that carries the adaptation from packet to packet, so one instance
 * serves one stream.
 */
#include "voice_engine/G722AudioEncoder.h"

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g722.h>

namespace norv::voice {

G722AudioEncoder::G722AudioEncoder() : state_(g722_encode_init(nullptr, 64000, 0)) {}

G722AudioEncoder::~G722AudioEncoder() {
  if (state_) g722_encode_free(state_);
}

int G722AudioEncoder::Encode(const int16_t* samples, size_t count, uint8_t* out) {
  // Two samples make a byte, so twice the payload limit still fits.
  if (!state_ || count > 2 * kMaxPayload) return -1;
  return g722_encode(state_, out, samples, static_cast<int>(count));
}

}  // namespace norv::voice
