/*
 * Answers questions about the X11 screen over a connection of its own. Open asks RandR to report
 * screen changes, and the queries go through Alive first, which drains the waiting events and
 * notes such a change. Nothing clears that mark, so after one change the object reports failure
 * until the caller replaces it. The monitor list comes from QueryMonitors, which also serves
 * callers that have only an open display; the count and the primary index are worked out from a
 * fresh list on each call.
 */
#include "platform/ScreenSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/XConnection.h"
#include "platform/XRequests.h"

namespace plat {
namespace {

// Monitors need RandR 1.5; without it the screen can't be described.
bool HasMonitors(Display* display, int* eventBase, int* errorBase, int* major, int* minor) {
  return XRRQueryExtension(display, eventBase, errorBase) && XRRQueryVersion(display, major, minor) &&
         (*major > 1 || (*major == 1 && *minor >= 5));
}

}  // namespace

bool EnumerateMonitorRects(IScreenSource& source, std::vector<Rect>& out) {
  out.clear();
  std::vector<MonitorInfo> monitors;
  if (!source.EnumerateMonitors(monitors)) return false;
  for (const auto& monitor : monitors) out.push_back(monitor.rect);
  return true;
}

std::unique_ptr<ScreenSource> ScreenSource::Open(const std::string& name) {
  auto connection = XConnection::Open(name);
  if (!connection) return nullptr;
  // Taken before the move below, which leaves connection null.
  Display* display = connection->display();
  std::unique_ptr<ScreenSource> source(new ScreenSource(std::move(connection)));
  // A server without RandR (a remote or nested one) never changes the
  // screen's size; its one monitor is the screen.
  int eventBase = 0;
  int errorBase = 0;
  if (XRRQueryExtension(display, &eventBase, &errorBase)) {
    source->randrEventBase_ = eventBase;
    XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
  }
  // Waits until the server has handled the selection, so a change made after Open returns is
  // reported.
  XSync(display, False);
  return source;
}

ScreenSource::ScreenSource(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)) {}

ScreenSource::~ScreenSource() = default;

void ScreenSource::TakeEvents() {
  Display* display = connection_->display();
  // XNextEvent blocks on an empty queue, so XPending is asked before each read; it also fetches
  // what has arrived on the socket.
  while (connection_->Alive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Without RandR the base stays -1, and -1 + 0 matches no event type. Other events are dropped.
    if (event.type == randrEventBase_ + RRScreenChangeNotify) changed_ = true;
  }
}

bool ScreenSource::Alive() {
  if (!connection_->Alive()) return false;
  TakeEvents();
  // Reading events can itself uncover a broken connection, hence the second check.
  return connection_->Alive() && !changed_;
}

bool ScreenSource::EnumerateMonitors(std::vector<MonitorInfo>& out) {
  out.clear();
  if (!Alive()) return false;
  XConnection::ErrorTrap trap(*connection_);
  return QueryMonitors(connection_->display(), out);
}

bool QueryMonitors(Display* display, std::vector<MonitorInfo>& out) {
  out.clear();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!HasMonitors(display, &eventBase, &errorBase, &major, &minor)) {
    // Without RandR's monitors (before 1.5, or no RandR at all) the whole
    // screen is one monitor.
    Rect screen;
    unsigned border = 0;
    if (!x11::Geometry(display, DefaultRootWindow(display), screen, border) || screen.Empty()) return false;
    out.push_back(MonitorInfo{screen, true, ""});
    return true;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    MonitorInfo info;
    // Position and size become edges, the right and bottom ones exclusive: x 1920 with width 1280
    // gives left 1920, right 3200.
    info.rect = Rect{monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                     monitors[i].y + monitors[i].height};
    info.primary = monitors[i].primary != 0;
    if (char* name = XGetAtomName(display, monitors[i].name)) {
      info.name = name;
      XFree(name);
    }
    out.push_back(std::move(info));
  }
  XRRFreeMonitors(monitors);
  // RandR lists the primary first; the client's order is where they lie.
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    // Monitors with the same corner, such as mirrored ones, compare equal and keep RandR's order.
    return a.rect.left != b.rect.left ? a.rect.left < b.rect.left : a.rect.top < b.rect.top;
  });
  return !out.empty();
}

Rect ScreenSource::VirtualScreen() {
  if (!Alive()) return Rect{};
  Display* display = connection_->display();
  // The root window's current size: RandR may have changed it since the
  // connection opened.
  Rect root;
  unsigned border = 0;
  if (!x11::Geometry(display, DefaultRootWindow(display), root, border)) return Rect{};
  return root;
}

int ScreenSource::MonitorCount() {
  std::vector<MonitorInfo> monitors;
  EnumerateMonitors(monitors);
  return static_cast<int>(monitors.size());
}

int ScreenSource::PrimaryMonitorIndex() {
  std::vector<MonitorInfo> monitors;
  EnumerateMonitors(monitors);
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return static_cast<int>(i);
  }
  // Also reached when the query failed, so 0 doesn't prove that a monitor exists.
  return 0;
}

}  // namespace plat
