#pragma once
// Top-level windows as the screen-sharing host sees them: their stacking
// order, outer rectangles (with the window manager's frame), visibility,
// shapes and owners. One object holds an X connection of its own and is
// used by one thread (or task sequencer) at a time.
//
// On X a top-level window is a child of the root, or the client window a
// window manager has put into a frame; the frame stands for it in the
// stacking order and gives its outer rectangle. The "thread" of a window is
// the X client that created it: its menus, tooltips and dialogs come from
// the same connection.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Rect.h"
#include "platform/WindowId.h"

namespace plat {

class XConnection;

using ThreadId = std::uint64_t;  // the X client's resource-id base; 0 none
using ProcessId = std::int64_t;  // 0 unknown

class IWindowSystem {
 public:
  using WindowId = ui::WindowId;
  virtual ~IWindowSystem() = default;

  // The window exists.
  virtual bool IsWindow(WindowId window) = 0;
  // A child of the root, or a window a window manager manages.
  virtual bool IsTopLevel(WindowId window) = 0;
  // Shown or minimised, as opposed to withdrawn.
  virtual bool HasVisibleStyle(WindowId window) = 0;
  // On screen: mapped, and every ancestor mapped.
  virtual bool IsVisible(WindowId window) = 0;
  virtual bool IsIconic(WindowId window) = 0;
  // Taken off the screen by its client: unmapped, and no window manager
  // keeps it any more (WM_STATE Withdrawn or none). A window manager that
  // moves a window between frames (one restarting) may unmap it on the way,
  // but leaves its WM_STATE Normal.
  virtual bool IsWithdrawn(WindowId window) = 0;
  // Held in a window manager's frame: not itself a child of the root.
  virtual bool IsFramed(WindowId window) = 0;
  // The outer rectangle in screen pixels: the frame's when there is one,
  // border included.
  virtual bool GetWindowRect(WindowId window, Rect& out) = 0;
  // (0, 0, width, height) of the window itself.
  virtual bool GetClientRect(WindowId window, Rect& out) = 0;
  // A point of the window to screen pixels.
  virtual bool ClientToScreen(WindowId window, Point& point) = 0;
  // The rectangles of the window's bounding shape, relative to the top
  // left of GetWindowRect, appended to out; their number, or -1 when the
  // window is not shaped (or can't be read).
  virtual int GetRegionRects(WindowId window, std::vector<Rect>& out) = 0;
  // The topmost top-level window; 0 when there is none.
  virtual WindowId TopSibling(WindowId window) = 0;
  // The window just below (Lower) or above (Higher) in the stacking order;
  // 0 at the end. error is set to 0, or to an error code when the window
  // is gone.
  virtual WindowId Lower(WindowId window, int& error) = 0;
  virtual WindowId Higher(WindowId window, int& error) = 0;
  // 0 when unknown.
  virtual ThreadId WindowThread(WindowId window) = 0;
  virtual ProcessId WindowProcess(WindowId window) = 0;
  // The top-level windows of that client, never the desktop.
  virtual std::vector<WindowId> ThreadWindows(ThreadId thread) = 0;
  // The root window.
  virtual WindowId DesktopWindow() = 0;
  // The window typed keys go to: the input focus, or the top-level window
  // under the pointer when the focus follows it; a window manager's frame
  // stands for the window it frames. 0 when keys go nowhere.
  virtual WindowId FocusWindow() = 0;
  // False after the connection broke.
  virtual bool Alive() = 0;
  // Starts noticing the window's end on this connection; false when it
  // can't be watched. A window id may be given to a new window once the old
  // one is gone, so the id alone does not tell them apart.
  virtual bool WatchDestruction(WindowId) { return false; }
  // Whether the watched window has ended since its watch began, whatever
  // now has its id.
  virtual bool WasDestroyed(WindowId) { return false; }
  // How often the watched window was unmapped or given another parent (a
  // window manager framing it, or taking it out of its frame) since its
  // watch began, up to the last answer this connection read.
  virtual std::uint64_t Moves(WindowId) { return 0; }
};

class WindowSystem : public IWindowSystem {
 public:
  // name empty: $DISPLAY. Null when no display can be opened.
  static std::unique_ptr<WindowSystem> Open(const std::string& name = {});
  ~WindowSystem() override;

  bool IsWindow(WindowId window) override;
  bool IsTopLevel(WindowId window) override;
  bool HasVisibleStyle(WindowId window) override;
  bool IsVisible(WindowId window) override;
  bool IsIconic(WindowId window) override;
  bool IsWithdrawn(WindowId window) override;
  bool IsFramed(WindowId window) override;
  bool GetWindowRect(WindowId window, Rect& out) override;
  bool GetClientRect(WindowId window, Rect& out) override;
  bool ClientToScreen(WindowId window, Point& point) override;
  int GetRegionRects(WindowId window, std::vector<Rect>& out) override;
  WindowId TopSibling(WindowId window) override;
  WindowId Lower(WindowId window, int& error) override;
  WindowId Higher(WindowId window, int& error) override;
  ThreadId WindowThread(WindowId window) override;
  ProcessId WindowProcess(WindowId window) override;
  std::vector<WindowId> ThreadWindows(ThreadId thread) override;
  WindowId DesktopWindow() override;
  WindowId FocusWindow() override;
  bool Alive() override;
  bool WatchDestruction(WindowId window) override;
  bool WasDestroyed(WindowId window) override;
  std::uint64_t Moves(WindowId window) override;
  // The child of the root that holds the window: its frame, or the window
  // itself when it has none; 0 when it is gone, or when a frame went under
  // the look-up.
  WindowId OuterWindow(WindowId window);

 private:
  explicit WindowSystem(std::unique_ptr<XConnection> connection);
  // The top-level windows from the top down, frames replaced by the
  // windows they hold.
  void TakeStackingOrder();
  // The id range of the window manager's own windows; all ones without one.
  std::uint64_t WindowManagerBase();
  WindowId ClientOfFrame(WindowId frame);
  // The window step places below (+) or above (-) window in the stacking
  // order.
  WindowId Neighbour(WindowId window, int step, int& error);
  long WmState(WindowId window);
  // Takes what the queued events tell of the watched windows.
  void TakeStructureEvents();
  bool HasNetWmState(WindowId window, unsigned long atom);

  std::unique_ptr<XConnection> connection_;
  WindowId root_ = 0;
  std::uint64_t resourceMask_ = 0;
  bool hasXRes_ = false;
  bool hasShape_ = false;
  unsigned long wmStateAtom_ = 0;
  unsigned long netWmStateAtom_ = 0;
  unsigned long hiddenAtom_ = 0;
  unsigned long netWmPidAtom_ = 0;
  unsigned long wmCheckAtom_ = 0;
  std::vector<WindowId> stack_;
  // Frames seen in the last stacking order and the windows they hold (0:
  // none); a frame's window does not change while the frame lives.
  std::unordered_map<WindowId, WindowId> frames_;
  struct Watch {
    bool destroyed = false;
    std::uint64_t moves = 0;
  };
  std::unordered_map<WindowId, Watch> watched_;
};

}  // namespace plat
