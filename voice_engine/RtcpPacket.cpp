/*
 * Builds the report and the CNAME description we send, and walks a received compound for what a
 * peer says about one source. Packet lengths travel as 32-bit words less one, so written sizes are
 * multiples of four. The writers take no buffer size: the caller must provide the room.
 */
#include "voice_engine/RtcpPacket.h"

#include <algorithm>
#include <cstring>

#include "voice_engine/ByteOrder.h"

namespace norv::voice {
namespace {

constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kLastKnown = 206;

void WriteBlock(uint8_t* out, const RtcpReportBlock& block) {
  Write32(out, block.ssrc);
  out[4] = block.fractionLost;
  // Held to the 24-bit signed range, as cutting off the upper bits of a larger count could turn
  // its sign.
  const int32_t lost = std::clamp<int32_t>(block.cumulativeLost, -0x800000, 0x7fffff);
  Write24(out + 5, static_cast<uint32_t>(lost) & 0xffffff);
  Write32(out + 8, block.extendedMax);
  Write32(out + 12, block.jitter);
  Write32(out + 16, block.lastSr);
  Write32(out + 20, block.delaySinceLastSr);
}

RtcpReportBlock ReadBlock(const uint8_t* in) {
  RtcpReportBlock block;
  block.ssrc = Read32(in);
  block.fractionLost = in[4];
  uint32_t lost = Read24(in + 5);
  // Extends the 24-bit sign: 0xffffff on the wire becomes -1.
  if (lost & 0x800000) lost |= 0xff000000;
  block.cumulativeLost = static_cast<int32_t>(lost);
  block.extendedMax = Read32(in + 8);
  block.jitter = Read32(in + 12);
  block.lastSr = Read32(in + 16);
  block.delaySinceLastSr = Read32(in + 20);
  return block;
}

}  // namespace

size_t RtcpPacket::WriteReport(uint8_t* out, uint32_t ssrc, const RtcpSenderInfo* info,
                               const RtcpReportBlock* block) {
  size_t size = 8 + (info ? 20 : 0) + (block ? 24 : 0);
  out[0] = static_cast<uint8_t>(0x80 | (block ? 1 : 0));
  out[1] = info ? kSr : kRr;
  // A sender report with a block is 8 + 20 + 24 = 52 bytes, so the field holds 12.
  Write16(out + 2, static_cast<uint16_t>(size / 4 - 1));
  Write32(out + 4, ssrc);
  uint8_t* at = out + 8;
  if (info) {
    Write32(at, static_cast<uint32_t>(info->ntp >> 32));
    Write32(at + 4, static_cast<uint32_t>(info->ntp));
    Write32(at + 8, info->rtpTimestamp);
    Write32(at + 12, info->packets);
    Write32(at + 16, info->octets);
    at += 20;
  }
  if (block) WriteBlock(at, *block);
  return size;
}

size_t RtcpPacket::WriteSdesCname(uint8_t* out, uint32_t ssrc, const std::string& cname) {
  const size_t nameLength = std::min<size_t>(cname.size(), 255);
  // Chunk: SSRC, CNAME item, end item, padded to 32 bits.
  const size_t chunk = 4 + 2 + nameLength + 1;
  // A 10-byte name makes a chunk of 17 bytes, rounded up to 20, and a packet of 24.
  const size_t size = 4 + (chunk + 3) / 4 * 4;
  // The zeros left behind the name serve as the end item and the padding.
  std::memset(out, 0, size);
  out[0] = 0x81;
  out[1] = kSdes;
  Write16(out + 2, static_cast<uint16_t>(size / 4 - 1));
  Write32(out + 4, ssrc);
  out[8] = 1;
  out[9] = static_cast<uint8_t>(nameLength);
  std::memcpy(out + 10, cname.data(), nameLength);
  return size;
}

bool RtcpPacket::Parse(const uint8_t* data, size_t length, uint32_t about, RtcpReport& report) {
  // Cleared first, so nothing of an earlier packet remains; after a false return it may be partly
  // filled.
  report = RtcpReport();
  size_t offset = 0;
  bool first = true;
  while (offset < length) {
    if (length - offset < 4) return false;
    const uint8_t* packet = data + offset;
    if ((packet[0] >> 6) != 2) return false;
    const uint8_t type = packet[1];
    const size_t count = packet[0] & 0x1f;
    // At least 4 even for a zero length field, so the loop moves on with each packet.
    const size_t size = (size_t(Read16(packet + 2)) + 1) * 4;
    if (size > length - offset) return false;
    if (type < kSr || type > kLastKnown) return false;
    if (first && type != kSr && type != kRr) return false;
    if (type == kSr || type == kRr) {
      const size_t fixed = type == kSr ? 28 : 8;
      // Checked before any field is read: it covers the sender info as well as the blocks, also
      // when count is 0.
      if (size < fixed + 24 * count) return false;
      // Sender fields come from the first packet alone; later reports are only searched for a
      // block about our source.
      if (first) {
        report.senderSsrc = Read32(packet + 4);
        if (type == kSr) {
          report.hasSenderInfo = true;
          report.senderInfo.ntp = uint64_t(Read32(packet + 8)) << 32 | Read32(packet + 12);
          report.senderInfo.rtpTimestamp = Read32(packet + 16);
          report.senderInfo.packets = Read32(packet + 20);
          report.senderInfo.octets = Read32(packet + 24);
        }
      }
      for (size_t i = 0; i < count && !report.hasBlock; ++i) {
        const RtcpReportBlock block = ReadBlock(packet + fixed + 24 * i);
        if (block.ssrc == about) {
          report.hasBlock = true;
          report.block = block;
        }
      }
    }
    first = false;
    offset += size;
  }
  // Still true only for an empty buffer, which is no compound.
  return !first;
}

}  // namespace norv::voice
