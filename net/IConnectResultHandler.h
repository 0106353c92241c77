#pragma once
// Implemented by users: the outcome of one outbound connect. Exactly one of
// ConnectFailed or ConnectComplete (then Activate) arrives, on the event-loop
// thread, or on the caller's thread when the connect cannot even start.

#include <memory>

class IConnection;
class IConnectionHandler;

class IConnectResultHandler {
 public:
  virtual ~IConnectResultHandler() = default;
  virtual void ConnectFailed() = 0;
  // Returns the connection's handler, or an empty pointer to refuse it (the
  // connection is then closed and nothing further is reported).
  virtual std::shared_ptr<IConnectionHandler> ConnectComplete(
      const std::shared_ptr<IConnection>& connection) = 0;
  virtual void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                        const std::shared_ptr<IConnection>& connection) = 0;
  // Only a tunnelled connector reports this; by default it is a failure.
  virtual void ProxyAuthenticationRequired() { ConnectFailed(); }
};
