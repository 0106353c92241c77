#pragma once
// A destination as the multiplexing engine sees it: its pipeline, its output
// queues and channel table, and the server connection in use. Called on the
// destination's pipeline thread.

#include <iosfwd>
#include <memory>
#include <string>

#include "transport/NorvTransport.h"

namespace norv::transport {

class IoBuffers;

class NorvTransport::MuxControl {
 public:
  // Tag of the exception that says the MUX has no server connection; the
  // read loop takes it for a MUX that is already dead.
  struct NoConn {};

  virtual ~MuxControl() = default;

  virtual std::string ToString() = 0;
  // Throws once the destination has been closed.
  virtual std::shared_ptr<Pipeline> GetPipeline() = 0;
  // Where a channel's reads run: also after the close, while the server's
  // orderly end left data unread and the pipeline still runs. Else throws
  // as GetPipeline does.
  virtual std::shared_ptr<Pipeline> GetReadPipeline() { return GetPipeline(); }
  // Owned by the destination; valid as long as it is.
  virtual IoBuffers& GetIoBuffers() = 0;
  // Closes the destination and its server connections (posted).
  virtual void Close() = 0;
  // Throws when there is no server connection.
  virtual std::shared_ptr<StreamConnection> GetCurrentConnection() = 0;
};

// "{MUX Control "<ToString>"}"
std::ostream& operator<<(std::ostream& out, NorvTransport::MuxControl& control);

}  // namespace norv::transport
