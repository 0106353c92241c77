#pragma once
// PCMU or PCMA (G.711): one byte per sample.

#include "voice_engine/AudioEncoder.h"

namespace norv::voice {

class G711AudioEncoder : public AudioEncoder {
 public:
  explicit G711AudioEncoder(bool ulaw) : ulaw_(ulaw) {}
  int Encode(const int16_t* samples, size_t count, uint8_t* out) override;

 private:
  bool ulaw_;
};

}  // namespace norv::voice
