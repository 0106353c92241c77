#pragma once
// Parameters of one UDP reachability probe.

#include <cstdint>

namespace norv::transport {

struct ProbeParameters {
  // Bytes of each request, and the least size of an acceptable response
  // (at least 26).
  std::uint32_t packetSize = 0;
  // Milliseconds between two requests.
  std::uint32_t interval = 0;
  // The least sequence number an echoed response must carry to count.
  std::uint32_t minimumSequence = 0;
  std::uint32_t responsesRequired = 0;
  // Milliseconds from creation until the probe gives up.
  std::uint32_t timeout = 0;
};

}  // namespace norv::transport
