#pragma once
// One codec's decoder: an RTP payload in, mono samples at the codec's
// sample rate out, and audio made up for a lost packet. Opus conceals with
// its own predictor; G.711 and G.722 repeat the last decoded audio, fading
// it out over successive losses.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <webrtc/common_types.h>

namespace norv::voice {

class AudioDecoder {
 public:
  // The most samples one payload may decode to: 120 ms at 48 kHz.
  static constexpr size_t kMaxSamples = 5760;

  virtual ~AudioDecoder() = default;
  int sampleRate() const { return sampleRate_; }
  // Samples written (at most kMaxSamples), or -1 for a payload that does not decode.
  virtual int Decode(const uint8_t* payload, size_t length, int16_t* out) = 0;
  // Fills count samples (a multiple of 2.5 ms, at most kMaxSamples) in place of lost audio.
  virtual void Conceal(int16_t* out, size_t count) = 0;

  // The RTP ticks a payload of the codec covers, or -1 when it cannot be one.
  static int PayloadTicks(const webrtc::CodecInst& codec, const uint8_t* payload, size_t length);
  // The decoder of an audio codec of the engine's list, or null.
  static std::unique_ptr<AudioDecoder> Make(const webrtc::CodecInst& codec);

 protected:
  explicit AudioDecoder(int sampleRate) : sampleRate_(sampleRate) {}

 private:
  const int sampleRate_;
};

}  // namespace norv::voice
