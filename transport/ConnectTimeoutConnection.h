#pragma once
// A socket connection whose connect can be limited in time.

#include "transport/Connection.h"

namespace norv::transport {

class NorvTransport::ConnectTimeoutConnection : public virtual NorvTransport::Connection {
 public:
  // Connect, aborted through AbortConnect when timeout milliseconds pass first.
  virtual void ConnectWithTimeout(const std::string& host, unsigned short port,
                                  const ConnectCallback& callback, unsigned int timeout) = 0;
  virtual void AbortConnect() = 0;
  // Stops the running time-out once the connect has succeeded.
  virtual void CancelConnectTimeout() = 0;
};

}  // namespace norv::transport
