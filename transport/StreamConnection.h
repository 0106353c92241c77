#pragma once
// A connection that can fill a whole buffer: what the MUX reads segments with.

#include "transport/Connection.h"

namespace norv::transport {

class NorvTransport::StreamConnection : public virtual NorvTransport::Connection {
 public:
  // Completes only once all of buffer is filled, or on failure.
  virtual void ReadExactely(const Buffer& buffer, const ReadCallback& callback) = 0;
};

}  // namespace norv::transport
