#pragma once
// An X client of a test's own: it makes, maps, shapes and iconifies plain
// top-level windows on a display (usually an XvfbServer's), and waits for
// each change to take effect. Waits end only at the hang limit. Used from one
// thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/XConnection.h"

namespace testsupport {

class XTestClient {
 public:
  using Window = std::uint64_t;
  struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  explicit XTestClient(const std::string& display);
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  // Survives the server going away, as the code under test must.
  bool ok() const { return display_ != nullptr; }
  _XDisplay* display() const { return display_; }

  // A top-level window at that place (which a window manager is asked to
  // keep), not yet mapped; popup: override-redirect, as menus and tooltips
  // are. 0 on failure.
  Window Create(const Box& box, bool popup = false);
  // A child window of parent.
  Window CreateChild(Window parent, const Box& box);
  // Like Create, under the id of a window of this client that has been
  // destroyed: a client may use its ids again, and a server hands the id
  // range of a client that left to the next one, so a new window can carry
  // the id of one that ended. 0 on failure.
  Window CreateReusingId(Window id, const Box& box);
  // Maps the window and waits until it is viewable.
  bool Map(Window window);
  // A top-level window at that place filled with rgb, mapped and drawn;
  // 0 when it could not be shown.
  Window CreateFilled(const Box& box, unsigned long rgb, bool popup = false);
  // Unmaps (withdraws) it and waits until the window manager let it go.
  bool Unmap(Window window);
  // Asks the window manager to iconify it and waits until it did: WM_STATE
  // Iconic and the window unmapped.
  bool Iconify(Window window);
  // Waits until the window manager's stacking list (bottom to top) ends
  // with the window, as after it raised or activated it.
  bool WaitUntilOnTop(Window window);
  bool Raise(Window window);
  bool Destroy(Window window);
  // Sets its WM_STATE (NormalState, IconicState...) as a window manager
  // does; -1 deletes it, as one does when it lets the window go.
  bool SetWmState(Window window, long state);
  // Gives it a bounding shape of these rectangles (window coordinates).
  bool Shape(Window window, const std::vector<Box>& rects);
  // Gives the root a plain wallpaper of that colour (0xRRGGBB) that a
  // compositing manager can read, as wallpaper setters do (xsetroot's
  // colour leaves it nothing to read), and waits until the screen shows it.
  // Lasts as long as this client.
  bool SetRootWallpaper(std::uint32_t rgb);
  // Every request so far has been handled.
  void Sync();

 private:
  void KeepPlace(Window window, const Box& box);
  // eventType 0: any event of the window.
  bool WaitFor(Window window, int eventType);
  long WmState(Window window);

  std::unique_ptr<plat::XConnection> connection_;
  _XDisplay* display_ = nullptr;
};

}  // namespace testsupport
