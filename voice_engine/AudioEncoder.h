#pragma once
// One codec's encoder: a 20 ms packet of mono samples at the codec's sample
// rate in, its RTP payload out.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <webrtc/common_types.h>

namespace norv::voice {

class AudioEncoder {
 public:
  static constexpr size_t kMaxPayload = 1500;

  virtual ~AudioEncoder() = default;
  // Bytes written to out (kMaxPayload room), or -1.
  virtual int Encode(const int16_t* samples, size_t count, uint8_t* out) = 0;

  // The encoder of an audio codec of the engine's list, or null.
  static std::unique_ptr<AudioEncoder> Make(const webrtc::CodecInst& codec);
};

}  // namespace norv::voice
