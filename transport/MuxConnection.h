#pragma once
// One channel of a MUX, seen as a stream connection.

#include <memory>

#include "transport/StreamConnection.h"

namespace norv::transport {

class NorvTransport::MuxConnection : public NorvTransport::StreamConnection {
 public:
  // The channel number of the segment header.
  virtual unsigned short GetChannelId() = 0;
  // The destination whose MUX carries the channel.
  virtual std::shared_ptr<MuxControl> GetMuxControl() = 0;
};

}  // namespace norv::transport
