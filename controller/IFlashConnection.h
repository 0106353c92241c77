#pragma once
// A web UI connection as other subsystems see it (the video controller gets
// it with each message it handles). Any thread.

class IFlashConnection {
 public:
  virtual ~IFlashConnection() = default;
  // Gives up the controlling role; from now on the loss of this connection
  // no longer ends the application. The socket stays open.
  virtual void CloseFromUi() = 0;
};
