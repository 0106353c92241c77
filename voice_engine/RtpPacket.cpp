/*
 * Writes the fixed RTP header and finds a received packet's payload by narrowing it from both
 * ends: CSRCs and extension off the front, padding off the back.
 */
#include "voice_engine/RtpPacket.h"

#include "voice_engine/ByteOrder.h"

namespace norv::voice {

void RtpPacket::WriteHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                            uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7f));
  Write16(out + 2, sequence);
  Write32(out + 4, timestamp);
  Write32(out + 8, ssrc);
}

bool RtpPacket::Parse(const uint8_t* data, size_t length, RtpHeader& header) {
  if (length < kHeaderSize || (data[0] >> 6) != 2) return false;
  const bool padding = data[0] & 0x20;
  const bool extension = data[0] & 0x10;
  // Each CSRC takes 4 bytes, so 15 of them put the offset at 72.
  size_t offset = kHeaderSize + 4u * (data[0] & 0x0f);
  if (offset > length) return false;
  if (extension) {
    if (length - offset < 4) return false;
    const size_t words = Read16(data + offset + 2);
    offset += 4;
    if (words * 4 > length - offset) return false;
    offset += words * 4;
  }
  size_t padBytes = 0;
  if (padding) {
    if (length == offset) return false;
    padBytes = data[length - 1];
    // The last byte counts itself among the padding, so 0 is invalid; padding may fill all that
    // follows the headers, leaving an empty payload.
    if (padBytes == 0 || padBytes > length - offset) return false;
  }
  // Filled only once all checks have passed, so a rejected packet leaves the caller's header
  // untouched.
  header.marker = data[1] & 0x80;
  header.payloadType = data[1] & 0x7f;
  header.sequence = Read16(data + 2);
  header.timestamp = Read32(data + 4);
  header.ssrc = Read32(data + 8);
  header.headerLength = offset;
  header.payloadLength = length - offset - padBytes;
  return true;
}

}  // namespace norv::voice
