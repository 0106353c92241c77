#pragma once
// The 4-byte header of a MUX segment, in wire order: channel, then payload
// length, both big-endian. Read from and written to the server connection
// as it is. Writers store the channel in network order; readers convert it
// back. Used on the pipeline thread of its destination.

#include <cstdint>
#include <iosfwd>

namespace norv::transport {

struct MuxHeader {
  std::uint16_t channel = 0;        // network order
  std::uint16_t segmentLength = 0;  // network order

  void SetSegmentLength(unsigned short length);
  unsigned short GetSegmentLength() const;
};

static_assert(sizeof(MuxHeader) == 4, "the header is read and written as it is");

// "{MUX channel=5, segment_len=3}"
std::ostream& operator<<(std::ostream& out, const MuxHeader& header);

}  // namespace norv::transport
