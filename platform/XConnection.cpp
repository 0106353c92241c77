#include "platform/XConnection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>
#include <xcb/xcb.h>

#include <mutex>

namespace plat {
namespace {

thread_local XConnection::ErrorTrap* currentTrap = nullptr;

int IgnoreIoError(Display*) { return 0; }

// name empty: $DISPLAY.
Display* OpenDisplay(const std::string& name) { return XOpenDisplay(name.empty() ? nullptr : name.c_str()); }

// libXext records every display that uses an extension in one process-wide
// list and frees that list when the last such display closes, outside any
// lock: a thread setting up an extension on a new connection while another
// closes the last old one writes into the freed list. A connection that is
// never closed, registered in that list, keeps it alive.
void HoldExtensionList(const std::string& name) {
  static std::mutex mutex;
  static Display* holder = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (holder != nullptr) return;
  holder = OpenDisplay(name);
  if (holder == nullptr) return;
  // Nothing is ever read from it, but should Xlib notice its server gone it
  // must not end the process.
  XSetIOErrorExitHandler(holder, [](Display*, void*) {}, nullptr);
  int eventBase = 0;
  int errorBase = 0;
  XGEQueryExtension(holder, &eventBase, &errorBase);
}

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

namespace {
std::atomic<std::uint64_t> g_opened{0};
}  // namespace

std::uint64_t XConnection::OpenedCount() { return g_opened.load(); }

std::unique_ptr<XConnection> XConnection::Open(const std::string& name) {
  static std::once_flag handlersInstalled;
  std::call_once(handlersInstalled, [] {
    // Connections open and close on several threads at once, and Xlib's
    // extension lists are process-wide: they are only locked after this.
    XInitThreads();
    XSetErrorHandler([](Display* display, XErrorEvent* event) { return OnError(display, event); });
    XSetIOErrorHandler(IgnoreIoError);
  });
  HoldExtensionList(name);
  Display* display = OpenDisplay(name);
  if (display == nullptr) return nullptr;
  ++g_opened;
  std::unique_ptr<XConnection> connection(new XConnection(display));
  XSetIOErrorExitHandler(display, OnIoErrorExit, connection.get());
  return connection;
}

XConnection::XConnection(_XDisplay* display) : display_(display) {}

XConnection::~XConnection() {
  // Once the server is gone, Xlib may keep the display locked for whichever
  // thread met the loss, and XCloseDisplay's requests from any other thread
  // would wait for it for good. No request can reach the server anyway: only
  // the socket and the library's connection go, and Xlib's record of the
  // display is left unfreed.
  if (lost_.load()) {
    xcb_disconnect(XGetXCBConnection(display_));
    return;
  }
  XCloseDisplay(display_);
}

XConnection::ErrorTrap::ErrorTrap(XConnection& connection)
    : connection_(connection), outer_(currentTrap) {
  currentTrap = this;
}

namespace {

// Every request sent has been answered (its reply, or the reply of a later
// one, has been read): the server has reported whatever errors they had,
// and a round trip would learn nothing.
bool Settled(Display* display) { return LastKnownRequestProcessed(display) == NextRequest(display) - 1; }

}  // namespace

XConnection::ErrorTrap::~ErrorTrap() {
  if (connection_.Alive() && !Settled(connection_.display_)) XSync(connection_.display_, False);
  currentTrap = outer_;
}

int XConnection::ErrorTrap::Sync() {
  if (!connection_.Alive()) return -1;
  XSync(connection_.display_, False);
  if (!connection_.Alive()) return -1;
  return code_;
}

}  // namespace plat
