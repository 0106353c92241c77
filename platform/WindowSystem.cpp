/*
 * Answers questions about X11 windows over one connection: whether they exist, are shown or
 * iconified, where they lie, how they stack and which client made them. Window state is asked from
 * the server on each call, while two things are remembered: a stacking snapshot with its
 * frame-to-client map, and the watch records. TakeStackingOrder fills the snapshot, listing
 * clients in place of the window manager's frames, and Lower and Higher step through it.
 * WatchDestruction must come before WasDestroyed and Moves, which drain the event queue and then
 * read the record. Client identity rests on splitting a window id with resourceMask_.
 */
#include "platform/WindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/shape.h>

#include <algorithm>

#include "platform/XConnection.h"
#include "platform/XRequests.h"

namespace plat {
namespace {

// How deep a window manager may nest the window it frames.
constexpr int kFrameDepth = 4;

struct ChildList {
  Window parent = 0;
  std::vector<Window> children;  // bottom to top
};

// False when the server can't answer for the window, and then out is left as it was. The list Xlib
// allocates is copied and freed here, so callers own nothing.
bool QueryTree(Display* display, Window window, ChildList& out) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  out.parent = parent;
  out.children.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return true;
}

}  // namespace

// Null when the connection can't be opened; a missing extension only clears its flag, and the
// methods then fall back.
std::unique_ptr<WindowSystem> WindowSystem::Open(const std::string& name) {
  auto connection = XConnection::Open(name);
  if (!connection) return nullptr;
  // Taken before the move below, which leaves connection empty.
  Display* display = connection->display();
  std::unique_ptr<WindowSystem> windows(new WindowSystem(std::move(connection)));
  windows->root_ = DefaultRootWindow(display);
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  windows->hasShape_ = XShapeQueryExtension(display, &event, &error);
  // Version 1.2 brought the query for client ids that WindowThread and WindowProcess make, so an
  // older extension counts as none.
  if (XResQueryExtension(display, &event, &error) && XResQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 2))) {
    windows->hasXRes_ = true;
  }
  // Every client gets the same size of id range; any client's mask tells
  // which bits of a window id name its creator.
  int clients = 0;
  XResClient* list = nullptr;
  if (windows->hasXRes_ && XResQueryClients(display, &clients, &list) && clients > 0) {
    // With a mask of 0x1fffff, window 0x2a00007 splits into client base 0x2a00000 and resource
    // number 7.
    windows->resourceMask_ = list[0].resource_mask;
  }
  if (list != nullptr) XFree(list);
  // The X server's default split: 256 clients, 21 bits of resource id.
  if (windows->resourceMask_ == 0) windows->resourceMask_ = 0x1fffff;
  // False creates an atom that doesn't exist yet, so the names are valid even before a window
  // manager runs; reading such a property then just finds nothing.
  windows->wmStateAtom_ = XInternAtom(display, "WM_STATE", False);
  windows->netWmStateAtom_ = XInternAtom(display, "_NET_WM_STATE", False);
  windows->hiddenAtom_ = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  windows->netWmPidAtom_ = XInternAtom(display, "_NET_WM_PID", False);
  windows->wmCheckAtom_ = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  return windows;
}

WindowSystem::WindowSystem(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)) {}

WindowSystem::~WindowSystem() = default;

bool WindowSystem::Alive() { return connection_->Alive(); }

IWindowSystem::WindowId WindowSystem::DesktopWindow() { return root_; }

// Starts or restarts the record for a window. False for no window, the root, or one the server
// refuses to select events on.
bool WindowSystem::WatchDestruction(WindowId window) {
  if (window == 0 || window == root_) return false;
  // X ids come round again: the end of a window that had this id before
  // may still wait here, and must not count as the end of this one.
  if (connection_->Alive()) XSync(connection_->display(), False);
  // Must run before the record is reset below: the sync has brought older events into the queue,
  // and here they are spent on the old record.
  TakeStructureEvents();
  XConnection::ErrorTrap trap(*connection_);
  // This connection selects nothing else, so its queue holds only the
  // watched windows' structure events.
  XSelectInput(connection_->display(), window, StructureNotifyMask);
  // XSelectInput has no reply, so a bad window shows up only once the trap has synced with the
  // server.
  if (trap.Sync() != 0) return false;
  watched_[window] = Watch{};
  return true;
}

// A window that was never watched also answers false, so false alone doesn't prove that it exists.
bool WindowSystem::WasDestroyed(WindowId window) {
  TakeStructureEvents();
  const auto found = watched_.find(window);
  return found != watched_.end() && found->second.destroyed;
}

// Counts unmaps and reparents since WatchDestruction; compare two readings to learn whether
// something happened between them. Reparenting a mapped window adds 2, as the server unmaps it
// first.
std::uint64_t WindowSystem::Moves(WindowId window) {
  TakeStructureEvents();
  const auto found = watched_.find(window);
  return found != watched_.end() ? found->second.moves : 0;
}

void WindowSystem::TakeStructureEvents() {
  Display* display = connection_->display();
  // XPending doesn't wait for events, and XNextEvent is reached only when one is queued, so this
  // never blocks waiting for one.
  while (connection_->Alive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == DestroyNotify) {
      const auto found = watched_.find(event.xdestroywindow.window);
      // The record stays in the map, so later calls still learn of the end after the event has
      // been consumed.
      if (found != watched_.end()) found->second.destroyed = true;
    } else if (event.type == UnmapNotify || event.type == ReparentNotify) {
      const auto found = watched_.find(event.type == UnmapNotify ? event.xunmap.window : event.xreparent.window);
      if (found != watched_.end()) ++found->second.moves;
    }
  }
}

bool WindowSystem::IsWindow(WindowId window) {
  if (window == 0) return false;
  XWindowAttributes attributes;
  return XGetWindowAttributes(connection_->display(), window, &attributes) != 0;
}

// The first value of WM_STATE: 0 withdrawn, 1 normal, 3 iconic, or -1 without the property.
// Callers test >= 0 for "has the property", which includes withdrawn.
long WindowSystem::WmState(WindowId window) {
  const auto state = x11::Property32(connection_->display(), window, wmStateAtom_, wmStateAtom_, 2);
  return state.empty() ? -1 : static_cast<long>(state[0]);
}

bool WindowSystem::HasNetWmState(WindowId window, unsigned long atom) {
  const auto atoms = x11::Property32(connection_->display(), window, netWmStateAtom_, XA_ATOM, 64);
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// A framed window is no child of the root, so WM_STATE also marks it as top-level.
bool WindowSystem::IsTopLevel(WindowId window) {
  if (window == 0 || window == root_) return false;
  ChildList tree;
  if (!QueryTree(connection_->display(), window, tree)) return false;
  return tree.parent == root_ || WmState(window) >= 0;
}

bool WindowSystem::HasVisibleStyle(WindowId window) {
  XWindowAttributes attributes;
  if (window == 0 || !XGetWindowAttributes(connection_->display(), window, &attributes)) return false;
  // A window manager unmaps what it iconifies; WM_STATE says it is still
  // meant to be shown.
  return attributes.map_state != IsUnmapped || WmState(window) == IconicState;
}

// Stricter than HasVisibleStyle: IsViewable needs every ancestor mapped too, so a mapped window in
// an unmapped frame is not visible.
bool WindowSystem::IsVisible(WindowId window) {
  XWindowAttributes attributes;
  return window != 0 && XGetWindowAttributes(connection_->display(), window, &attributes) &&
         attributes.map_state == IsViewable;
}

// Either sign is enough, as window managers may hide a window with the hint while its WM_STATE
// stays normal.
bool WindowSystem::IsIconic(WindowId window) {
  if (window == 0) return false;
  return WmState(window) == IconicState || HasNetWmState(window, hiddenAtom_);
}

// Unmapped and not iconified. A window without WM_STATE gives -1 and counts as withdrawn as well.
bool WindowSystem::IsWithdrawn(WindowId window) {
  XWindowAttributes attributes;
  if (window == 0 || !XGetWindowAttributes(connection_->display(), window, &attributes)) return false;
  if (attributes.map_state != IsUnmapped) return false;
  const long state = WmState(window);
  return state != NormalState && state != IconicState;
}

// Tests only that the parent isn't the root, so an ordinary child window passes too.
bool WindowSystem::IsFramed(WindowId window) {
  ChildList tree;
  return window != 0 && window != root_ && QueryTree(connection_->display(), window, tree) &&
         tree.parent != root_;
}

// Climbs to the ancestor that is a direct child of the root; the root itself comes back unchanged.
// Six queries are allowed, so a window more than five levels below that ancestor gives 0, as does
// one that vanishes on the way.
IWindowSystem::WindowId WindowSystem::OuterWindow(WindowId window) {
  ChildList tree;
  for (int depth = 0; depth <= kFrameDepth + 1; ++depth) {
    if (!QueryTree(connection_->display(), window, tree)) return 0;
    if (tree.parent == root_ || tree.parent == 0) return window;
    window = tree.parent;
  }
  return 0;
}

bool WindowSystem::GetWindowRect(WindowId window, Rect& out) {
  if (window == 0) return false;
  const WindowId outer = window == root_ ? root_ : OuterWindow(window);
  Rect place;
  unsigned border = 0;
  if (outer == 0 || !x11::Geometry(connection_->display(), outer, place, border)) return false;
  // A child of the root has its position in screen pixels already.
  const auto b = static_cast<std::int32_t>(2 * border);
  // The border lies outside the width and height on both sides: left 10, right 110 and a border of
  // 2 give 10 to 114.
  out = Rect{place.left, place.top, place.right + b, place.bottom + b};
  return true;
}

bool WindowSystem::GetClientRect(WindowId window, Rect& out) {
  Rect place;
  unsigned border = 0;
  if (window == 0 || !x11::Geometry(connection_->display(), window, place, border)) return false;
  out = Rect{0, 0, place.right - place.left, place.bottom - place.top};
  return true;
}

// The point is both input and result, and keeps its value on failure.
bool WindowSystem::ClientToScreen(WindowId window, Point& point) {
  Window child = 0;
  int x = 0;
  int y = 0;
  if (window == 0 ||
      !XTranslateCoordinates(connection_->display(), window, root_, point.x, point.y, &x, &y, &child)) {
    return false;
  }
  point = Point{x, y};
  return true;
}

// Appends the bounding shape to out, relative to the outer window's corner, without clearing out
// first. Returns the number added, 0 for an empty shape, or -1 when the window has no shape or
// can't be queried.
int WindowSystem::GetRegionRects(WindowId window, std::vector<Rect>& out) {
  if (!hasShape_ || window == 0) return -1;
  Display* display = connection_->display();
  Bool boundingShaped = False;
  Bool clipShaped = False;
  int ignored = 0;
  unsigned unsignedIgnored = 0;
  if (!XShapeQueryExtents(display, window, &boundingShaped, &ignored, &ignored, &unsignedIgnored,
                          &unsignedIgnored, &clipShaped, &ignored, &ignored, &unsignedIgnored,
                          &unsignedIgnored) ||
      !boundingShaped) {
    return -1;
  }
  Rect outer;
  Point origin;
  if (!GetWindowRect(window, outer) || !ClientToScreen(window, origin)) return -1;
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  if (rects == nullptr) return count == 0 ? 0 : -1;
  // Shapes are relative to the window's own origin, which a frame moves
  // away from the outer rectangle's corner.
  const std::int32_t dx = origin.x - outer.left;
  // With the outer left edge at 100 and the client's at 104, dx is 4, so a rectangle at x 0 of
  // width 50 becomes 4 to 54.
  const std::int32_t dy = origin.y - outer.top;
  for (int i = 0; i < count; ++i) {
    out.push_back(Rect{rects[i].x + dx, rects[i].y + dy, rects[i].x + dx + rects[i].width,
                       rects[i].y + dy + rects[i].height});
  }
  XFree(rects);
  return count;
}

// Searches up to four levels below the frame, topmost child first; the frame itself isn't tested.
// 0 when none has WM_STATE.
IWindowSystem::WindowId WindowSystem::ClientOfFrame(WindowId frame) {
  // Breadth first: the managed window is the first one with WM_STATE.
  std::vector<WindowId> level{frame};
  for (int depth = 0; depth < kFrameDepth && !level.empty(); ++depth) {
    std::vector<WindowId> next;
    for (WindowId window : level) {
      ChildList tree;
      // A window that vanished during the search is skipped and its siblings are still examined.
      if (!QueryTree(connection_->display(), window, tree)) continue;
      for (auto it = tree.children.rbegin(); it != tree.children.rend(); ++it) {
        if (WmState(*it) >= 0) return *it;
        next.push_back(*it);
      }
    }
    level.swap(next);
  }
  return 0;
}

// Rebuilds stack_ with the topmost window first, the reverse of the server's order. It stays empty
// when the root can't be queried.
void WindowSystem::TakeStackingOrder() {
  stack_.clear();
  Display* display = connection_->display();
  ChildList tree;
  if (!QueryTree(display, root_, tree)) return;
  // The window manager's own windows at the root are its frames.
  const std::uint64_t wmBase = WindowManagerBase();
  std::unordered_map<WindowId, WindowId> frames;
  for (auto it = tree.children.rbegin(); it != tree.children.rend(); ++it) {
    const WindowId child = *it;
    if ((child & ~resourceMask_) != wmBase) {
      stack_.push_back(child);
      continue;
    }
    auto known = frames_.find(child);
    // Searching a frame costs several round trips, so the answer from the previous snapshot is
    // reused, including 0 for no client.
    const WindowId client = known != frames_.end() ? known->second : ClientOfFrame(child);
    frames[child] = client;
    stack_.push_back(client != 0 ? client : child);
  }
  // Only frames seen in this pass are kept, so those that are gone drop out of the map.
  frames_.swap(frames);
}

std::uint64_t WindowSystem::WindowManagerBase() {
  // They share the id range of its check window.
  const auto check = x11::Property32(connection_->display(), root_, wmCheckAtom_, XA_WINDOW, 1);
  const Window wm = check.empty() ? 0 : check[0];
  // Without a window manager the result is all ones. An id with its mask bits cleared can't equal
  // that, so no window is taken for a frame.
  return wm != 0 ? (wm & ~resourceMask_) : ~std::uint64_t{0};
}

IWindowSystem::WindowId WindowSystem::FocusWindow() {
  Display* display = connection_->display();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None) return 0;
  // With PointerRoot the keyboard follows the pointer, so the root's child under the pointer
  // stands in for the focus.
  if (focus == PointerRoot || focus == root_) {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, root_, &root, &child, &x, &y, &wx, &wy, &mask) || child == None) return 0;
    focus = child;
  }
  // Only an outermost window of the window manager is swapped for its client; if it has none, the
  // window itself is returned.
  if ((focus & ~resourceMask_) == WindowManagerBase() && OuterWindow(focus) == focus) {
    if (const WindowId client = ClientOfFrame(focus)) return client;
  }
  return focus;
}

// Ignores its argument and always takes a fresh snapshot, which the following Lower calls then
// walk.
IWindowSystem::WindowId WindowSystem::TopSibling(WindowId) {
  TakeStackingOrder();
  return stack_.empty() ? 0 : stack_.front();
}

// Works on the last snapshot and retakes it only when the window isn't in it, so a walk sees one
// consistent order. A result of 0 with error 0 is the end of the list; BadWindow means the window
// isn't listed. In a stack A, B, C, step 1 from B gives C, and from C gives 0.
IWindowSystem::WindowId WindowSystem::Neighbour(WindowId window, int step, int& error) {
  error = 0;
  auto it = std::find(stack_.begin(), stack_.end(), window);
  if (it == stack_.end()) {
    TakeStackingOrder();
    it = std::find(stack_.begin(), stack_.end(), window);
  }
  if (it == stack_.end()) {
    error = BadWindow;
    return 0;
  }
  const auto at = (it - stack_.begin()) + step;
  return at < 0 || at >= static_cast<std::ptrdiff_t>(stack_.size()) ? 0 : stack_[at];
}

IWindowSystem::WindowId WindowSystem::Lower(WindowId window, int& error) {
  return Neighbour(window, 1, error);
}

IWindowSystem::WindowId WindowSystem::Higher(WindowId window, int& error) {
  return Neighbour(window, -1, error);
}

// A "thread" here is an X client, named by the base of its id range. Without XRes the base is cut
// from the window id, the same form that ThreadWindows compares with.
ThreadId WindowSystem::WindowThread(WindowId window) {
  if (window == 0 || window == root_) return 0;
  if (!hasXRes_) return window & ~resourceMask_;
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_XID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  ThreadId thread = 0;
  if (XResQueryClientIds(connection_->display(), 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_XID) thread = ids[i].spec.client;
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return thread;
}

// The process id known to the server comes first; the window's own _NET_WM_PID claim is read only
// when that yields nothing. 0 when neither does.
ProcessId WindowSystem::WindowProcess(WindowId window) {
  if (window == 0) return 0;
  ProcessId pid = 0;
  if (hasXRes_) {
    XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(connection_->display(), 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
      }
    }
    if (ids != nullptr) XResClientIdsDestroy(count, ids);
  }
  if (pid > 0) return pid;
  // A client on another machine has no local process; it may still say
  // which one it is.
  const auto declared = x11::Property32(connection_->display(), window, netWmPidAtom_, XA_CARDINAL, 1);
  if (!declared.empty()) pid = static_cast<ProcessId>(declared[0]);
  return pid > 0 ? pid : 0;
}

// Topmost first, from a fresh snapshot. Since clients replace their frames there, a framed window
// is found under the client that made it, not under the window manager.
std::vector<IWindowSystem::WindowId> WindowSystem::ThreadWindows(ThreadId thread) {
  std::vector<WindowId> windows;
  if (thread == 0) return windows;
  TakeStackingOrder();
  for (WindowId window : stack_) {
    if (window != root_ && (window & ~resourceMask_) == thread) windows.push_back(window);
  }
  return windows;
}

}  // namespace plat
