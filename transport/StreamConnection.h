#pragma once
// A connection that can fill a whole buffer: what the MUX reads segments with.

#include "transport/Connection.h"

namespace norv::transport {

class NorvTransport::StreamConnection : public virtual NorvTransport::Connection {
 public:
  // Completes only once all of buffer is filled, or on failure.
  virtual void ReadExactely(const Buffer& buffer, const ReadCallback& callback) = 0;
  // Fills all of buffer at once from bytes already received that no read
  // has taken yet, when the connection holds that many, and answers true;
  // otherwise takes nothing. No completion runs. On the I/O thread.
  virtual bool TakeHeld(const Buffer& /*buffer*/) { return false; }
};

}  // namespace norv::transport
