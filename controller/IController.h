#pragma once
// The controller as the UI connection handlers see it. Called on the I/O
// thread, except ResetControllingConnection, which comes from whoever makes
// a connection give up its role.

#include <string>

class IController {
 public:
  virtual ~IController() = default;
  // The body of one <norv> element received on the connection.
  virtual void OnMessage(const std::string& body, int connectionId) = 0;
  // kind: the handler's kind when the connection went.
  virtual void OnConnClosed(int connectionId, int kind) = 0;
  virtual void ResetControllingConnection(int connectionId) = 0;
};
