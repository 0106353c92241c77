#pragma once
// G.722 at 64 kbit/s: 16 kHz samples in, one byte per two samples out.

#include "voice_engine/AudioEncoder.h"

struct g722_encode_state_s;

namespace norv::voice {

class G722AudioEncoder : public AudioEncoder {
 public:
  G722AudioEncoder();
  ~G722AudioEncoder() override;
  G722AudioEncoder(const G722AudioEncoder&) = delete;
  G722AudioEncoder& operator=(const G722AudioEncoder&) = delete;

  bool ok() const { return state_ != nullptr; }
  int Encode(const int16_t* samples, size_t count, uint8_t* out) override;

 private:
  g722_encode_state_s* state_;
};

}  // namespace norv::voice
