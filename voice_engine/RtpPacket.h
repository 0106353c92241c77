#pragma once
// RTP fixed header (RFC 3550 5.1): writing ours, checking a peer's.

#include <cstddef>
#include <cstdint>

namespace norv::voice {

struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t headerLength = 0;   // fixed header, CSRCs and extension
  size_t payloadLength = 0;  // without padding
};

class RtpPacket {
 public:
  static constexpr size_t kHeaderSize = 12;
  // Writes the 12-byte header without CSRCs or extension.
  static void WriteHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                          uint32_t ssrc);
  // False when the packet is short, not version 2, or its CSRC, extension or
  // padding lengths do not fit in it.
  static bool Parse(const uint8_t* data, size_t length, RtpHeader& header);
};

}  // namespace norv::voice
