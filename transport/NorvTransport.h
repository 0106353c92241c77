#pragma once
// Root of the multiplexed transport's interfaces. The connection classes, the
// MUX control and the pipeline are nested here and defined in their own
// headers (Connection.h, StreamConnection.h, ConnectTimeoutConnection.h,
// MuxConnection.h, MuxControl.h, Pipeline.h).

#include <functional>
#include <memory>
#include <string>

#include "transport/Buffer.h"
#include "transport/ConstBuffer.h"
#include "transport/IoStatus.h"

namespace norv::transport {

class NorvTransport {
 public:
  class Connection;
  class ConnectTimeoutConnection;
  class StreamConnection;
  class MuxConnection;
  class MuxControl;
  class Pipeline;

  virtual ~NorvTransport() = default;

  // Closes the whole transport; a second call is ignored.
  virtual void Close() = 0;
  // A new pipeline whose worker already runs.
  virtual std::shared_ptr<Pipeline> CreatePipeline() = 0;
};

// Completion of Write: the buffer that was written and the outcome.
using WriteCallback = std::function<void(const ConstBuffer&, IoStatus)>;
// Completion of Read and ReadExactely: the target, the bytes placed in it and
// the outcome.
using ReadCallback = std::function<void(const Buffer&, unsigned int, IoStatus)>;
// Completion of a connect or a probe: true on success.
using ConnectCallback = std::function<void(bool)>;
// Result of an open: the connection and "" on success, or null and the reason.
using OpenCallback =
    std::function<void(const std::shared_ptr<NorvTransport::Connection>&, const std::string&)>;
// Answer of a status request: whether the reply said "ok", and the reply text.
using ReplyCallback = std::function<void(bool, const std::string&)>;

}  // namespace norv::transport
