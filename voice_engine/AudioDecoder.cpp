/*
 * Turns RTP payloads of G.711, G.722 and Opus into mono samples and fills the gaps that lost
 * packets leave. Make picks the class by codec name, and PayloadTicks measures a payload without
 * decoding it. For G.711 and G.722 a shared base wraps the codec's own DecodePayload and keeps the
 * recent output for Conceal to repeat; Opus leaves concealment to libopus. Decoders hold state
 * from one packet to the next, so each stream needs its own, fed in order.
 */
#include "voice_engine/AudioDecoder.h"

#include <opus/opus.h>
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
#include <strings.h>

#include <algorithm>
#include <vector>

namespace norv::voice {
namespace {

// Repetition of the last 20 ms decoded, each repeated sample a step quieter,
// so that 60 ms of loss fades to silence instead of buzzing.
class RepeatingDecoder : public AudioDecoder {
 public:
  // At 8 kHz the history holds 160 samples and the step is 1/480, so the gain falls from 1 to 0
  // over 480 samples, which is 60 ms.
  explicit RepeatingDecoder(int sampleRate)
      : AudioDecoder(sampleRate), history_(static_cast<size_t>(sampleRate / 50), 0),
        step_(1.0f / (3.0f * static_cast<float>(sampleRate / 50))) {}

  int Decode(const uint8_t* payload, size_t length, int16_t* out) final {
    const int count = DecodePayload(payload, length, out);
    // A payload that fails leaves the history, the position and the fade as they were.
    if (count <= 0) return count;
    gain_ = 1.0f;
    const size_t n = static_cast<size_t>(count);
    if (n >= history_.size()) {
      std::copy(out + n - history_.size(), out + n, history_.begin());
    } else {
      // A short payload shifts the history: 80 samples at 8 kHz move the newer 80 to the front and
      // fill the back, so it still holds the latest 20 ms in order.
      std::copy(history_.begin() + n, history_.end(), history_.begin());
      std::copy(out, out + n, history_.end() - n);
    }
    position_ = 0;
    return count;
  }

  // Position and gain carry over between calls, so successive losses go on with the same fade: 80
  // samples at 8 kHz bring the gain to about 0.83, the next 80 to 0.67. Before the first decoded
  // payload the gain is 0 and the output silent.
  void Conceal(int16_t* out, size_t count) final {
    for (size_t i = 0; i < count; ++i) {
      gain_ = std::max(0.0f, gain_ - step_);
      out[i] = static_cast<int16_t>(static_cast<float>(history_[position_]) * gain_);
      position_ = (position_ + 1) % history_.size();
    }
  }

 protected:
  virtual int DecodePayload(const uint8_t* payload, size_t length, int16_t* out) = 0;

 private:
  std::vector<int16_t> history_;
  size_t position_ = 0;
  const float step_;
  float gain_ = 0.0f;
};

class G711Decoder final : public RepeatingDecoder {
 public:
  explicit G711Decoder(bool ulaw) : RepeatingDecoder(8000), ulaw_(ulaw) {}

 protected:
  int DecodePayload(const uint8_t* payload, size_t length, int16_t* out) override {
    // One byte gives one sample, so the length is also the count that must fit in out.
    if (length == 0 || length > kMaxSamples) return -1;
    for (size_t i = 0; i < length; ++i) out[i] = ulaw_ ? ulaw_to_linear(payload[i]) : alaw_to_linear(payload[i]);
    return static_cast<int>(length);
  }

 private:
  const bool ulaw_;
};

class G722Decoder final : public RepeatingDecoder {
 public:
  G722Decoder() : RepeatingDecoder(16000), state_(g722_decode_init(nullptr, 64000, 0)) {}
  ~G722Decoder() override {
    if (state_) g722_decode_free(state_);
  }

 protected:
  int DecodePayload(const uint8_t* payload, size_t length, int16_t* out) override {
    // Each byte gives two samples, so at most 2880 bytes fit in out.
    if (!state_ || length == 0 || 2 * length > kMaxSamples) return -1;
    return g722_decode(state_, out, payload, static_cast<int>(length));
  }

 private:
  g722_decode_state_t* state_;
};

class OpusDecoder final : public AudioDecoder {
 public:
  OpusDecoder() : AudioDecoder(48000) {
    int error = OPUS_OK;
    state_ = opus_decoder_create(48000, 1, &error);
    if (error != OPUS_OK) state_ = nullptr;
  }
  ~OpusDecoder() override {
    if (state_) opus_decoder_destroy(state_);
  }
  bool ok() const { return state_ != nullptr; }

  int Decode(const uint8_t* payload, size_t length, int16_t* out) override {
    if (length == 0 || length > 1500) return -1;
    // kMaxSamples tells libopus the room in out; a packet that would decode to more is refused
    // with an error. The final 0 decodes the packet itself, not the error correction data in it.
    const int n = opus_decode(state_, payload, static_cast<opus_int32>(length), out, kMaxSamples, 0);
    return n > 0 ? n : -1;
  }

  void Conceal(int16_t* out, size_t count) override {
    count = std::min(count, kMaxSamples);
    // A null payload asks libopus to make up count samples from its decoder state.
    const int n = opus_decode(state_, nullptr, 0, out, static_cast<int>(count), 0);
    // On an error n is negative and the whole of out becomes silence; otherwise just what libopus
    // left unfilled.
    std::fill(out + std::max(0, n), out + count, 0);
  }

 private:
  ::OpusDecoder* state_ = nullptr;
};

}  // namespace

int AudioDecoder::PayloadTicks(const webrtc::CodecInst& codec, const uint8_t* payload, size_t length) {
  if (length == 0 || length > 1500) return -1;
  // G.722's RTP clock runs at 8 kHz: one byte, two 16 kHz samples, one tick.
  if (strcasecmp(codec.plname, "PCMU") == 0 || strcasecmp(codec.plname, "PCMA") == 0 ||
      strcasecmp(codec.plname, "G722") == 0)
    return static_cast<int>(length);
  if (strcasecmp(codec.plname, "opus") == 0) {
    // Read from the packet's header: 20 ms of Opus gives 960 ticks at 48 kHz, against 160 for 20
    // ms of G.711.
    const int samples = opus_packet_get_nb_samples(payload, static_cast<opus_int32>(length), 48000);
    return samples > 0 && samples <= static_cast<int>(kMaxSamples) ? samples : -1;
  }
  return -1;
}

std::unique_ptr<AudioDecoder> AudioDecoder::Make(const webrtc::CodecInst& codec) {
  if (strcasecmp(codec.plname, "PCMU") == 0) return std::make_unique<G711Decoder>(true);
  if (strcasecmp(codec.plname, "PCMA") == 0) return std::make_unique<G711Decoder>(false);
  if (strcasecmp(codec.plname, "G722") == 0) return std::make_unique<G722Decoder>();
  if (strcasecmp(codec.plname, "opus") == 0) {
    auto decoder = std::make_unique<OpusDecoder>();
    if (decoder->ok()) return decoder;
  }
  return nullptr;
}

}  // namespace norv::voice
