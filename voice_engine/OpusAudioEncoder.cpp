/*
 * Wraps one libopus encoder; a failed creation leaves it null, which ok() shows and Encode answers
 * with -1.
 */
#include "voice_engine/OpusAudioEncoder.h"

#include <opus.h>

namespace norv::voice {

OpusAudioEncoder::OpusAudioEncoder(int bitrate) {
  int error = 0;
  encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK) {
    encoder_ = nullptr;
    return;
  }
  // Otherwise libopus picks the bitrate itself.
  if (bitrate > 0) opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate));
}

OpusAudioEncoder::~OpusAudioEncoder() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

int OpusAudioEncoder::Encode(const int16_t* samples, size_t count, uint8_t* out) {
  if (!encoder_) return -1;
  // count must be a whole Opus frame, such as 960 for 20 ms.
  const int written = opus_encode(encoder_, samples, static_cast<int>(count), out, kMaxPayload);
  return written < 0 ? -1 : written;
}

}  // namespace norv::voice
