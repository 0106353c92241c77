#include "platform/XConnection.h"

#include <X11/Xlib.h>

#include <mutex>

namespace plat {
namespace {

thread_local XConnection::ErrorTrap* currentTrap = nullptr;

int IgnoreIoError(Display*) { return 0; }

}  // namespace

int XConnection::OnError(_XDisplay* display, void* event) {
  // An error outside any trap is dropped: the request's result already
  // tells its caller that it failed.
  for (ErrorTrap* trap = currentTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->connection_.display_ == display) {
      if (trap->code_ == 0) trap->code_ = static_cast<XErrorEvent*>(event)->error_code;
      break;
    }
  }
  return 0;
}

void XConnection::OnIoErrorExit(_XDisplay*, void* self) {
  // Returning here instead of exiting leaves the display marked broken;
  // Xlib then fails every request on it without touching the socket.
  static_cast<XConnection*>(self)->lost_ = true;
}

std::unique_ptr<XConnection> XConnection::Open(const std::string& name) {
  static std::once_flag handlersInstalled;
  std::call_once(handlersInstalled, [] {
    // Connections open and close on several threads at once, and Xlib's
    // extension lists are process-wide: they are only locked after this.
    XInitThreads();
    XSetErrorHandler([](Display* display, XErrorEvent* event) { return OnError(display, event); });
    XSetIOErrorHandler(IgnoreIoError);
  });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  std::unique_ptr<XConnection> connection(new XConnection(display));
  XSetIOErrorExitHandler(display, OnIoErrorExit, connection.get());
  return connection;
}

XConnection::XConnection(_XDisplay* display) : display_(display) {}

XConnection::~XConnection() { XCloseDisplay(display_); }

XConnection::ErrorTrap::ErrorTrap(XConnection& connection)
    : connection_(connection), outer_(currentTrap) {
  currentTrap = this;
}

XConnection::ErrorTrap::~ErrorTrap() {
  if (connection_.Alive()) XSync(connection_.display_, False);
  currentTrap = outer_;
}

int XConnection::ErrorTrap::Sync() {
  if (!connection_.Alive()) return -1;
  XSync(connection_.display_, False);
  if (!connection_.Alive()) return -1;
  return code_;
}

}  // namespace plat
