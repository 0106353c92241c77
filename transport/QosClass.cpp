/*
 * Prints a traffic class by its enumerator's name on a stream.
 */
#include "transport/QosClass.h"

#include <ostream>

#include "log/Log.h"

namespace norv::transport {

std::ostream& operator<<(std::ostream& out, QosClass qos) {
  // There is no default branch: a value outside the enumeration, say 7 from a cast, matches
  // nothing and leaves the switch for the error path.
  switch (qos) {
    case QOS_SIGNALING: return out << "QOS_SIGNALING";
    case QOS_VOIP_RTP: return out << "QOS_VOIP_RTP";
    case QOS_VIDEO_RTP: return out << "QOS_VIDEO_RTP";
    case QOS_NORMAL: return out << "QOS_NORMAL";
    case QOS_BULK: return out << "QOS_BULK";
  }
  NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
      << "operator <<: Invalid QOS class " << static_cast<int>(qos);
  return out << "*** INVALID QOS CLASS ***";
}

}  // namespace norv::transport
