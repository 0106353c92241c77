/*
 * Picks the encoder for a codec by its name, ignoring case, and gives null for a name it does not
 * know or an encoder that could not be set up.
 */
#include "voice_engine/AudioEncoder.h"

#include <cstring>

#include "voice_engine/G711AudioEncoder.h"
#include "voice_engine/G722AudioEncoder.h"
#include "voice_engine/OpusAudioEncoder.h"

namespace norv::voice {

std::unique_ptr<AudioEncoder> AudioEncoder::Make(const webrtc::CodecInst& codec) {
  if (strcasecmp(codec.plname, "PCMU") == 0) return std::make_unique<G711AudioEncoder>(true);
  if (strcasecmp(codec.plname, "PCMA") == 0) return std::make_unique<G711AudioEncoder>(false);
  if (strcasecmp(codec.plname, "G722") == 0) {
    auto encoder = std::make_unique<G722AudioEncoder>();
    if (encoder->ok()) return encoder;
  } else if (strcasecmp(codec.plname, "opus") == 0) {
    // Opus alone is given the codec's rate.
    auto encoder = std::make_unique<OpusAudioEncoder>(codec.rate);
    if (encoder->ok()) return encoder;
  }
  return nullptr;
}

}  // namespace norv::voice
