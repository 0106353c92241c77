#pragma once
// A destination's record of one open channel, as the multiplexing engine uses
// it: the channel's connection and its two read queues. Used on the pipeline
// thread only.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "transport/MuxConnection.h"
#include "voip/Timestamp.h"

namespace norv::transport {

// A read the channel's user asked for before data arrived.
struct PendingRead {
  ReadCallback completion;
  Buffer target;
};

// A payload that arrived while no read was waiting; data owns its bytes.
struct ReceivedSegment {
  norv::Timestamp receivedAt;
  Buffer data;
  std::uint32_t size = 0;
  IoStatus status = IO_OK;
};

class Channel {
 public:
  // Unread segments kept per real-time channel; the oldest goes first.
  static constexpr std::size_t kMaxRealTimeSegments = 512;

  std::shared_ptr<NorvTransport::MuxConnection> connection;
  std::deque<PendingRead> pendingReads;
  std::deque<ReceivedSegment> receivedSegments;
  std::uint32_t number = 0;
  std::string name;
};

}  // namespace norv::transport
