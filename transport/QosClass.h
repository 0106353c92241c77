#pragma once
// Traffic classes of channel writes, highest priority first. The output
// scheduler serves them in this order.

#include <iosfwd>

namespace norv::transport {

enum QosClass : int {
  QOS_SIGNALING = 0,
  QOS_VOIP_RTP = 1,
  QOS_VIDEO_RTP = 2,
  QOS_NORMAL = 3,
  QOS_BULK = 4,
};

constexpr int kQosClassCount = 5;

// Writes the class name ("QOS_NORMAL"); any other value logs an ERROR line
// and writes "*** INVALID QOS CLASS ***".
std::ostream& operator<<(std::ostream& out, QosClass qos);

}  // namespace norv::transport
