#pragma once
// Implemented by users: receives a connection's data and its close. All
// calls come on the event-loop thread of the connection's strategy.

#include <memory>

class IConnection;

class IConnectionHandler {
 public:
  virtual ~IConnectionHandler() = default;
  // Called by the users' own Activate, not by the framework.
  virtual void Open(const std::shared_ptr<IConnection>& connection) = 0;
  // At most once, and only for a connection that had opened.
  virtual void ConnectionClosed() = 0;
  // Bytes in arrival order; the pointer is valid only during the call.
  virtual void HandleInput(const char* data, unsigned length) = 0;
};
