#pragma once
// RTCP compound packets (RFC 3550 6.4, 6.5): writing our SR or RR with SDES
// CNAME, and reading a peer's sender info and report blocks.

#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::voice {

struct RtcpReportBlock {
  uint32_t ssrc = 0;  // the source reported on
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24-bit signed on the wire
  uint32_t extendedMax = 0;
  uint32_t jitter = 0;
  uint32_t lastSr = 0;
  uint32_t delaySinceLastSr = 0;  // 1/65536 s
};

struct RtcpSenderInfo {
  uint64_t ntp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};

// What a received compound packet said. Only the first report block about
// `about` is kept.
struct RtcpReport {
  uint32_t senderSsrc = 0;
  bool hasSenderInfo = false;
  RtcpSenderInfo senderInfo;
  bool hasBlock = false;
  RtcpReportBlock block;
};

class RtcpPacket {
 public:
  // SR when senderInfo is given, else RR; at most one report block. Returns
  // the bytes written (52 at most).
  static size_t WriteReport(uint8_t* out, uint32_t ssrc, const RtcpSenderInfo* senderInfo,
                            const RtcpReportBlock* block);
  // One SDES chunk with the CNAME (at most 255 bytes); at most 268 bytes.
  static size_t WriteSdesCname(uint8_t* out, uint32_t ssrc, const std::string& cname);
  static constexpr size_t kMaxCompound = 52 + 268;

  // False unless the whole buffer is a valid compound: version 2, every
  // length within it and adding up, the first packet SR or RR, types 200-206.
  static bool Parse(const uint8_t* data, size_t length, uint32_t about, RtcpReport& report);
};

}  // namespace norv::voice
