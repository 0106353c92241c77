#pragma once
// Opus, voice application, mono at 48 kHz (the RTP name stays opus/48000/2).

#include "voice_engine/AudioEncoder.h"

struct OpusEncoder;

namespace norv::voice {

class OpusAudioEncoder : public AudioEncoder {
 public:
  explicit OpusAudioEncoder(int bitrate);
  ~OpusAudioEncoder() override;
  OpusAudioEncoder(const OpusAudioEncoder&) = delete;
  OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

  bool ok() const { return encoder_ != nullptr; }
  int Encode(const int16_t* samples, size_t count, uint8_t* out) override;

 private:
  ::OpusEncoder* encoder_ = nullptr;
};

}  // namespace norv::voice
