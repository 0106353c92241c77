#pragma once
// Implemented by users: decides what happens to an accepted connection.
// Listeners hold it by a plain pointer, so it must outlive the listener and
// every connection the listener made. Calls come on the event-loop thread.

#include <memory>

class IConnection;
class IConnectionHandler;

class IConnectionAcceptor {
 public:
  virtual ~IConnectionAcceptor() = default;
  // Returns the connection's handler, or an empty pointer to refuse it.
  virtual std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) = 0;
  // Right after a non-empty Accept; normally gives the connection to the
  // handler and resumes reception.
  virtual void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                        const std::shared_ptr<IConnection>& connection) = 0;
};
