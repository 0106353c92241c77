/*
 * Acts on an X display as an ordinary client and confirms most changes by what the server reports
 * back. Requests go out over one connection, and WaitFor then reads its event queue until the
 * wanted event comes or the hang limit passes. It drops the events it passes over, so methods that
 * wait for a state read that state again before each wait. Create selects the structure and
 * property events on which Map, Unmap, Iconify and Destroy rely. Where the root names a window
 * manager, Map and Unmap also follow WM_STATE, which the manager sets after the window itself has
 * changed.
 */
#include "support/XTestClient.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include "platform/XRequests.h"
#include "support/HangLimit.h"

namespace testsupport {
XTestClient::XTestClient(const std::string& display)
    : connection_(plat::XConnection::Open(display)),
      display_(connection_ ? connection_->display() : nullptr) {}

XTestClient::~XTestClient() = default;

// The place and size are the user's, so a window manager keeps them.
void XTestClient::KeepPlace(Window window, const Box& box) {
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = box.x;
  hints.y = box.y;
  hints.width = box.width;
  hints.height = box.height;
  XSetWMNormalHints(display_, window, &hints);
  // The server has the hints before the caller can map the window; a window manager reads them
  // when it takes the window over.
  XSync(display_, False);
}

XTestClient::Window XTestClient::Create(const Box& box, bool popup) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = popup ? True : False;
  attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
  // Map, Unmap and Destroy wait for structure events, and WM_STATE changes arrive as property
  // events. Without this mask those waits would run to the hang limit.
  attributes.event_mask = StructureNotifyMask | PropertyChangeMask;
  const ::Window window = XCreateWindow(
      display_, DefaultRootWindow(display_), box.x, box.y, static_cast<unsigned>(box.width),
      static_cast<unsigned>(box.height), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  KeepPlace(window, box);
  return window;
}

XTestClient::Window XTestClient::CreateReusingId(Window id, const Box& box) {
  // Through XCB, because XCreateWindow picks the id itself and can't be given one.
  xcb_connection_t* xcb = XGetXCBConnection(display_);
  // The values must stand in the order of their mask bits: background pixel, override-redirect,
  // event mask. The order in which the flags are combined below doesn't matter.
  const std::uint32_t values[] = {BlackPixel(display_, DefaultScreen(display_)), 0,
                                  XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  const xcb_void_cookie_t made = xcb_create_window_checked(
      xcb, XCB_COPY_FROM_PARENT, static_cast<xcb_window_t>(id), DefaultRootWindow(display_),
      static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y),
      static_cast<std::uint16_t>(box.width), static_cast<std::uint16_t>(box.height), 0,
      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  // The checked request hands its error back here, not to Xlib's error handler; the caller owns
  // the error and frees it.
  if (xcb_generic_error_t* error = xcb_request_check(xcb, made)) {
    std::free(error);
    return 0;
  }
  KeepPlace(id, box);
  return id;
}

// Mapped at once but with no events selected, so WaitFor finds nothing for it unless a mask is set
// later.
XTestClient::Window XTestClient::CreateChild(Window parent, const Box& box) {
  const ::Window window =
      XCreateSimpleWindow(display_, parent, box.x, box.y, static_cast<unsigned>(box.width),
                          static_cast<unsigned>(box.height), 0, 0, 0);
  XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

// True once an event of this window and type is taken from the queue. All events before it are
// discarded, including those of other windows.
bool XTestClient::WaitFor(Window window, int eventType) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  XEvent event;
  for (;;) {
    // The queue is emptied before the poll: events Xlib has already read no longer make the socket
    // readable, and the poll would sleep over them.
    while (XPending(display_) > 0) {
      XNextEvent(display_, &event);
      if (event.xany.window == window && (eventType == 0 || event.type == eventType)) return true;
    }
    // Counted from the one deadline, so a stream of unrelated events can't prolong the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

long XTestClient::WmState(Window window) {
  const Atom wmState = XInternAtom(display_, "WM_STATE", False);
  const auto state = plat::x11::Property32(display_, window, wmState, wmState, 2);
  // The first value is the state. -1 stands for no property, apart from WithdrawnState, which is
  // 0.
  return state.empty() ? -1 : static_cast<long>(state[0]);
}

XTestClient::Window XTestClient::CreateFilled(const Box& box, unsigned long rgb, bool popup) {
  const Window window = Create(box, popup);
  if (window == 0) return 0;
  XSetWindowBackground(display_, window, rgb);
  if (!Map(window)) return 0;
  // A new background is not painted by itself; clearing the mapped window fills it with the
  // colour.
  XClearWindow(display_, window);
  Sync();
  return window;
}

bool XTestClient::Map(Window window) {
  XMapWindow(display_, window);
  XFlush(display_);
  if (!WaitFor(window, MapNotify)) return false;
  // A window manager sets WM_STATE after it has mapped the window; wait for
  // that too when one runs, so its frame is in place.
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  // A window manager that follows the EWMH convention names its check window in this root
  // property.
  const bool managed =
      !plat::x11::Property32(display_, DefaultRootWindow(display_), check, XA_WINDOW, 1).empty();
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window, &attributes);
  // Window managers leave override-redirect windows alone, so WM_STATE would never come for a
  // popup.
  if (!managed || attributes.override_redirect) return true;
  // The state is read before each wait. A change just after the read leaves its event in the
  // queue, so it can't be missed.
  while (WmState(window) != NormalState) {
    if (!WaitFor(window, PropertyNotify)) return false;
  }
  return true;
}

bool XTestClient::Unmap(Window window) {
  // Besides unmapping, this sends the root a synthetic UnmapNotify, by which a window manager
  // learns of the withdrawal even if the window was already unmapped.
  XWithdrawWindow(display_, window, DefaultScreen(display_));
  XFlush(display_);
  if (!WaitFor(window, UnmapNotify)) return false;
  // A window manager lets the window go after the unmap: it drops WM_STATE
  // or sets it Withdrawn.
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  if (plat::x11::Property32(display_, DefaultRootWindow(display_), check, XA_WINDOW, 1).empty()) return true;
  // Both states mean the window is still managed; a missing property (-1) or Withdrawn (0) ends
  // the loop.
  while (WmState(window) == NormalState || WmState(window) == IconicState) {
    if (!WaitFor(window, PropertyNotify)) return false;
  }
  return true;
}

bool XTestClient::Iconify(Window window) {
  // Only a message to the window manager: with none running nothing changes, and the wait ends in
  // false at the hang limit.
  XIconifyWindow(display_, window, DefaultScreen(display_));
  XFlush(display_);
  // The window manager unmaps the window and sets WM_STATE one after the
  // other; the iconified state is both.
  auto iconified = [&] {
    XWindowAttributes attributes;
    return WmState(window) == IconicState && XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsUnmapped;
  };
  while (!iconified()) {
    // Any event will do, as either the unmap or the property change may come last.
    if (!WaitFor(window, 0)) return false;
  }
  return true;
}

bool XTestClient::WaitUntilOnTop(Window window) {
  const ::Window root = DefaultRootWindow(display_);
  // Selected before the first read of the list, so that a change after that read is reported. It
  // replaces the event mask this client had on the root.
  XSelectInput(display_, root, PropertyChangeMask);
  const Atom stacking = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
  for (;;) {
    const auto list = plat::x11::Property32(display_, root, stacking, XA_WINDOW, 4096);
    if (!list.empty() && list.back() == window) return true;
    if (!WaitFor(root, PropertyNotify)) return false;
  }
}

bool XTestClient::SetRootWallpaper(std::uint32_t rgb) {
  if (!display_) return false;
  const ::Window root = DefaultRootWindow(display_);
  const int screen = DefaultScreen(display_);
  // Not freed here: the root property below gives its id to other clients, which need the pixmap
  // to exist.
  const Pixmap pixmap = XCreatePixmap(display_, root, 16, 16, static_cast<unsigned>(DefaultDepth(display_, screen)));
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XFillRectangle(display_, pixmap, gc, 0, 0, 16, 16);
  XFreeGC(display_, gc);
  XSetWindowBackgroundPixmap(display_, root, pixmap);
  XClearWindow(display_, root);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  const long id = static_cast<long>(pixmap);
  XChangeProperty(display_, root, XInternAtom(display_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XSync(display_, False);
  // A compositing manager takes the new wallpaper only when it next paints
  // the root, which may come after a window the test shows next: uncover a
  // corner and wait until the wallpaper shows there.
  const Window cover = Create(Box{0, 0, 16, 16}, true);
  if (cover == 0 || !Map(cover) || !Destroy(cover)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    XImage* image = XGetImage(display_, root, 0, 0, 1, 1, AllPlanes, ZPixmap);
    // Only the 24 colour bits are compared, since the rest of a pixel may hold anything.
    const bool shown = image != nullptr && (XGetPixel(image, 0, 0) & 0xFFFFFF) == (rgb & 0xFFFFFF);
    if (image != nullptr) XDestroyImage(image);
    if (shown) return true;
    // Nothing to wait on but the picture: look again shortly.
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 10);
  }
  return false;
}

bool XTestClient::SetWmState(Window window, long state) {
  // Catches the X error if the window is gone, which then makes the result false.
  plat::XConnection::ErrorTrap trap(*connection_);
  const Atom wmState = XInternAtom(display_, "WM_STATE", False);
  if (state < 0) {
    XDeleteProperty(display_, window, wmState);
  } else {
    // WM_STATE holds two values, the state and the icon window; None says there is no icon window.
    const long value[2] = {state, None};
    XChangeProperty(display_, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), 2);
  }
  return trap.Sync() == 0;
}

bool XTestClient::Raise(Window window) {
  XRaiseWindow(display_, window);
  XSync(display_, False);
  // Says only that the server has handled the request. A window manager may intercept it and
  // restack later, which WaitUntilOnTop waits for.
  return true;
}

bool XTestClient::Destroy(Window window) {
  XDestroyWindow(display_, window);
  XFlush(display_);
  // Needs structure events selected on the window, as Create does.
  return WaitFor(window, DestroyNotify);
}

bool XTestClient::Shape(Window window, const std::vector<Box>& rects) {
  std::vector<XRectangle> shape;
  for (const auto& r : rects) {
    shape.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                               static_cast<unsigned short>(r.width),
                               static_cast<unsigned short>(r.height)});
  }
  // ShapeSet replaces the earlier shape, and an empty list leaves nothing of the window visible.
  // Unsorted promises no order, so the rectangles may come in any.
  XShapeCombineRectangles(display_, window, ShapeBounding, 0, 0, shape.data(),
                          static_cast<int>(shape.size()), ShapeSet, Unsorted);
  XSync(display_, False);
  return true;
}

void XTestClient::Sync() { XSync(display_, False); }

}  // namespace testsupport
