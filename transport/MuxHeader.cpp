/*
 * Converts a segment's payload length between host and network order and prints headers for the
 * log. A length of 3 is stored as the bytes 00 03 and read back as 3.
 */
#include "transport/MuxHeader.h"

#include <arpa/inet.h>

#include <ostream>

#include "log/Log.h"

namespace norv::transport {

void MuxHeader::SetSegmentLength(unsigned short length) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << "norv::transport::MuxHeader::SetSegmentLength: Setting mux segment length to " << length
      << " bytes";
  segmentLength = htons(length);
}

unsigned short MuxHeader::GetSegmentLength() const {
  const unsigned short length = ntohs(segmentLength);
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << "norv::transport::MuxHeader::GetSegmentLength: Mux segment length is " << length
      << " bytes.";
  return length;
}

// The channel has no accessor that converts it, so ntohs is applied here; GetSegmentLength already
// converts.
std::ostream& operator<<(std::ostream& out, const MuxHeader& header) {
  return out << "{MUX channel=" << ntohs(header.channel)
             << ", segment_len=" << header.GetSegmentLength() << "}";
}

}  // namespace norv::transport
