#pragma once
// One segment waiting to be sent: header and payload, the channel whose write
// it is and that write's completion. Shared between its queue entry and the
// server-connection write that carries it; used on the pipeline thread only.

#include <memory>

#include "transport/MuxConnection.h"
#include "voip/Timestamp.h"

namespace norv::transport {

struct QueuedWriteBuffer {
  // Set for the real-time classes, the only ones whose segments expire.
  norv::Timestamp queuedAt;
  std::shared_ptr<NorvTransport::MuxConnection> channel;
  ConstBuffer data;
  WriteCallback completion;
  // The channel's MUX control when the write was made: the segment's route
  // to its output queue, connection and pipeline, taken once.
  std::shared_ptr<NorvTransport::MuxControl> control;
};

}  // namespace norv::transport
