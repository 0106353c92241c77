#pragma once
// Outcome of every read and write of the transport.

#include <iosfwd>

namespace norv::transport {

enum IoStatus : int {
  IO_OK = 0,      // done; a read delivered at least one byte
  IO_ERROR = 1,   // failed (socket, TLS or channel error, or closed connection)
  IO_CLOSED = 2,  // the connection is closed (a read that ended without a byte)
};

}  // namespace norv::transport
