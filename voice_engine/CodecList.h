#pragma once
// The engine's codecs, in the order VoECodec::GetCodec indexes them.

#include <cstddef>

#include <webrtc/common_types.h>

namespace norv::voice {

class CodecList {
 public:
  static size_t Count();
  static const webrtc::CodecInst* At(size_t index);
  static const webrtc::CodecInst* ByPayloadType(int payloadType);
  // The RTP clock of a payload type (G.722 counts at 8 kHz), 0 when unknown.
  static int RtpClock(const webrtc::CodecInst& codec);
  static bool IsAudio(const webrtc::CodecInst& codec);
  static constexpr int kTelephoneEventType = 101;
  static constexpr int kComfortNoiseType = 13;
};

}  // namespace norv::voice
