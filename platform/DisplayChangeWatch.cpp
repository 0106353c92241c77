/*
 * Listens on its own X connection for RandR and root-window events and turns each burst of them
 * into one call of the handler. The constructor selects the events and gives the socket to the
 * thread's loop, which then runs Pump() to drain the queue. The handler gets its numbers from
 * Xlib's own record of the screen, so Pump() brings that record up to date before it reads it.
 * Without a display or RandR, connection_ stays null and nothing is watched.
 */
#include "platform/DisplayChangeWatch.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "platform/XConnection.h"

namespace plat::ui {

class DisplayChangeWatch::Impl {
 public:
  explicit Impl(Handler onChange) : onChange_(std::move(onChange)) {
    connection_ = XConnection::Open(DisplayName());
    if (!connection_) return;
    Display* display = connection_->display();
    int errorBase = 0;
    // RandR event numbers are assigned by the server, so Pump() adds eventBase_ to each RandR
    // constant before comparing.
    if (!XRRQueryExtension(display, &eventBase_, &errorBase)) {
      connection_.reset();
      return;
    }
    XRRSelectInput(display, DefaultRootWindow(display),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A monitor added, removed or changed while the screen keeps its size
    // is told only as a ConfigureNotify of the root.
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    XSync(display, False);
    fd_ = ConnectionNumber(display);
    // Xlib may already have read events into its queue, where they no longer make the socket
    // readable; the second callback reports those.
    WatchFd(
        fd_, [this] { Pump(); }, [this] { return connection_ && XPending(connection_->display()) > 0; });
  }

  ~Impl() {
    // Both callbacks hold this, so they must go before the members do.
    if (fd_ >= 0) UnwatchFd(fd_);
  }

  bool active() const { return connection_ != nullptr; }

 private:
  void Pump() {
    if (!connection_) return;
    Display* display = connection_->display();
    bool changed = false;
    while (connection_->Alive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == eventBase_ + RRScreenChangeNotify || event.type == eventBase_ + RRNotify ||
          (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display))) {
        // DisplayWidth() and DisplayHeight() return values cached in the Display; without this
        // call they would still give the old size below.
        XRRUpdateConfiguration(&event);
        changed = true;
      }
    }
    // With the connection lost no notice is sent, even if a change was read; -1 keeps the
    // destructor from unwatching a second time.
    if (!connection_->Alive()) {
      UnwatchFd(fd_);
      fd_ = -1;
      return;
    }
    // One notice for the burst of events a single change brings.
    if (changed && onChange_) {
      const int screen = DefaultScreen(display);
      onChange_(DefaultDepth(display, screen), DisplayWidth(display, screen), DisplayHeight(display, screen));
    }
  }

  Handler onChange_;
  std::unique_ptr<XConnection> connection_;
  int eventBase_ = 0;
  int fd_ = -1;
};

DisplayChangeWatch::DisplayChangeWatch(Handler onChange) : impl_(std::make_unique<Impl>(std::move(onChange))) {}
DisplayChangeWatch::~DisplayChangeWatch() = default;
bool DisplayChangeWatch::active() const { return impl_->active(); }

}  // namespace plat::ui
