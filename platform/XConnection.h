#pragma once
// One connection to the X server, owned by one thread (or one task
// sequencer) at a time. Xlib ends the process on protocol and I/O errors
// unless told otherwise; opening any connection through this class installs
// process-wide handlers instead, so a request about a window that is gone,
// or a server that goes away, becomes a result the caller can check. Code
// that talks to X must not install its own Xlib error handlers; it traps
// errors with ErrorTrap. The first Open also keeps one connection of its own
// open for the life of the process (see HoldExtensionList).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace plat {

class XConnection {
 public:
  // name empty: $DISPLAY. Null when the server can't be reached.
  static std::unique_ptr<XConnection> Open(const std::string& name = {});
  // How many connections this process has opened so far: what shows a part
  // that opens one per question instead of keeping its own.
  static std::uint64_t OpenedCount();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  _XDisplay* display() const { return display_; }
  // False once the connection broke; every later request fails at once.
  bool Alive() const { return !lost_.load(); }

  // While an ErrorTrap lives on a thread, protocol errors of that thread's
  // requests on the connection are recorded in it (the first one counts).
  class ErrorTrap {
   public:
    explicit ErrorTrap(XConnection& connection);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits until the server has handled every request so far; the first
    // error code seen (an X error code such as BadWindow), 0 when none, -1
    // when the connection is lost.
    int Sync();
    // The first error code seen so far without waiting.
    int code() const { return code_; }

   private:
    friend class XConnection;
    XConnection& connection_;
    ErrorTrap* outer_;
    int code_ = 0;
  };

 private:
  explicit XConnection(_XDisplay* display);
  static int OnError(_XDisplay* display, void* event);
  static void OnIoErrorExit(_XDisplay* display, void* self);

  _XDisplay* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace plat
