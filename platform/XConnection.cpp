#include "platform/XConnection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>
#include <xcb/xcb.h>

#include <setjmp.h>
#include <cstdlib>
#include <mutex>

namespace plat {
namespace {

thread_local XConnection::ErrorTrap* currentTrap = nullptr;
// Where this thread's XOpenDisplay is left when its server goes meanwhile.
thread_local sigjmp_buf* opening = nullptr;
thread_local Display* lostWhileOpening = nullptr;

int IgnoreIoError(Display*) { return 0; }

// name empty: $DISPLAY. Null also when the server goes while the display
// opens.
Display* OpenDisplay(const std::string& name) {
  sigjmp_buf lost;
  if (sigsetjmp(lost, 0) != 0) {
    // Xlib's open can't go on past a lost server: left half-made, only its
    // socket goes, as for any lost display.
    opening = nullptr;
    xcb_disconnect(XGetXCBConnection(lostWhileOpening));
    return nullptr;
  }
  opening = &lost;
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  opening = nullptr;
  return display;
}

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

// Stands in for Xlib's default end of a display whose server went, which
// ends the process. A display has it until Open sets the connection's own,
// and XOpenDisplay itself waits for replies (the root's resources): a server
// that goes then would end the client there, a call still ringing and
// nothing closed. That display's opening fails instead; any other keeps the
// default.
extern "C" void _XDefaultIOErrorExit(Display* display, void*) {
  if (opening != nullptr) {
    lostWhileOpening = display;
    siglongjmp(*opening, 1);
  }
  std::exit(1);
}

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
