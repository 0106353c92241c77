#pragma once
// The desktop's top-level windows as a task list shows them, and the facts
// the share menu asks about one window. Reads ask the X server only, never
// the window's client, so a hung program can't block them. Any thread (each
// uses its own X connection).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"

#include "platform/Rect.h"
#include "platform/Window.h"
#include "platform/WindowId.h"
#include "platform/WindowInfoSource.h"

namespace plat::ui {

struct TopLevel {
  WindowId id = 0;
  std::string title;      // "" when it has none; at most 255 characters
  std::string className;  // WM_CLASS's class part; at most 255 characters
  pid_t pid = 0;          // 0 when unknown
  bool visible = false;   // mapped, or minimised
  bool minimized = false;
  bool transient = false;  // owned by another window
  bool utility = false;    // tool, dock, menu, splash... no one shares them
  bool skipTaskbar = false;
  bool hasParent = false;  // inside another window rather than a top-level one
  bool hasTitle = false;   // a title could be read (it may be empty)
  bool hasClass = false;
  plat::Rect rect;
  std::optional<Image> icon;  // when asked for, as WindowIcon gives it
};

// The window manager's client list in its order; without a window manager
// the mapped children of the root window that are not override-redirect.
// Every window's facts (and, given iconSize, its icon) come in one pass:
// the requests for all windows go out together and their answers are
// collected after, so the list costs a few round trips whatever its length.
std::vector<TopLevel> EnumTopLevel(std::optional<Size> iconSize = std::nullopt);

// The share menu's window facts from a list EnumTopLevel made: no further
// question to the X server. Windows not in the list can't be examined. The
// list must outlive the snapshot.
class TopLevelSnapshot : public plat::IWindowInfoSource {
 public:
  explicit TopLevelSnapshot(const std::vector<TopLevel>& windows);
  bool Info(plat::WindowHandle window, plat::WindowInfo& out) override;
  std::optional<std::string> Title(plat::WindowHandle window) override;
  std::optional<std::string> ClassName(plat::WindowHandle window) override;
  std::optional<Image> Icon(plat::WindowHandle window) const;

 private:
  const TopLevel* Find(plat::WindowHandle window) const;
  const std::vector<TopLevel>& windows_;
};

// The window's icon (_NET_WM_ICON) scaled to size: of the sizes it offers,
// the smallest at least that big, else the biggest. Nothing when it offers
// none or the property is malformed.
std::optional<Image> WindowIcon(WindowId window, Size size);

// Whether the window's program fails to answer the window manager's ping
// (_NET_WM_PING) within timeout. A window that does not take part in the
// protocol, or is gone, counts as not hung; so does one of the calling
// thread, which is running. Waits for the answer; any thread.
bool IsHung(WindowId window, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The share menu's window facts from the X server.
class X11WindowInfoSource : public plat::IWindowInfoSource {
 public:
  bool Info(plat::WindowHandle window, plat::WindowInfo& out) override;
  std::optional<std::string> Title(plat::WindowHandle window) override;
  std::optional<std::string> ClassName(plat::WindowHandle window) override;
};

}  // namespace plat::ui
