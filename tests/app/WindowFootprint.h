#pragma once
// The client's windows over a shared screen, for tests that compare what a
// viewer shows with the screen.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace apptest {

// Every place a top-level window (on this display all of them the
// client's) took from the moment this is made. The sharing bar comes with
// the first viewer and folds its first-run balloon away five seconds later;
// each change exposes the root, which the server repaints with its
// background over what the test drew there. A picture a viewer took at any
// moment in between may show any of that: only the pixels no window covered
// meanwhile are the same in that picture and in a later grab of the root.
class WindowFootprint {
 public:
  explicit WindowFootprint(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) return;
    const Window rootWindow = DefaultRootWindow(display_);
    XSelectInput(display_, rootWindow, SubstructureNotifyMask);
    // The windows as they are when the events start: none can go meanwhile.
    XGrabServer(display_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, rootWindow, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, children[i], &a)) continue;
        Place& place = windows_[children[i]];
        place.rect = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        place.mapped = a.map_state != IsUnmapped;
        if (place.mapped) shown_.push_back(place.rect);
      }
      if (children != nullptr) XFree(children);
    }
    XUngrabServer(display_);
    XSync(display_, False);
  }
  ~WindowFootprint() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Marks every pixel of a width x height screen that a window covered
  // until now (a grab made before this call included), and those within
  // margin of one (where a lossy viewer's blocks mix the two).
  void Mark(std::vector<bool>& covered, int width, int height, int margin = 0) {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case CreateNotify: {
          const XCreateWindowEvent& e = event.xcreatewindow;
          windows_[e.window] = {{e.x, e.y, e.width + 2 * e.border_width, e.height + 2 * e.border_width}, false};
          break;
        }
        case ConfigureNotify: {
          const XConfigureEvent& e = event.xconfigure;
          Place& place = windows_[e.window];
          place.rect = {e.x, e.y, e.width + 2 * e.border_width, e.height + 2 * e.border_width};
          if (place.mapped) shown_.push_back(place.rect);
          break;
        }
        case MapNotify: {
          Place& place = windows_[event.xmap.window];
          place.mapped = true;
          shown_.push_back(place.rect);
          break;
        }
        case UnmapNotify:
          windows_[event.xunmap.window].mapped = false;
          break;
        case DestroyNotify:
          windows_.erase(event.xdestroywindow.window);
          break;
        default:
          break;
      }
    }
    covered.resize(std::size_t(width) * height, false);
    for (const Rect& r : shown_)
      for (int y = std::max(0, r.y - margin); y < std::min(height, r.y + r.h + margin); ++y)
        for (int x = std::max(0, r.x - margin); x < std::min(width, r.x + r.w + margin); ++x)
          covered[std::size_t(y) * width + x] = true;
  }

 private:
  struct Rect {
    int x, y, w, h;
  };
  struct Place {
    Rect rect;
    bool mapped;
  };
  Display* display_;
  std::map<Window, Place> windows_;
  std::vector<Rect> shown_;
};

}  // namespace apptest
