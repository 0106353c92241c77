#pragma once
// What the share menu needs to know about a top-level window. The desktop
// layer implements it over X11; tests give fixed answers. Implementations
// are called from the GUI thread and may block while the window's owner
// answers.

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

using WindowHandle = std::uintptr_t;  // 0 is no window

struct WindowInfo {
  bool visible = false;
  bool hasParent = false;
  bool emptyRect = false;   // zero width or height
  bool minimised = false;
  bool toolWindow = false;  // a utility window that no one would share
};

class IWindowInfoSource {
 public:
  virtual ~IWindowInfoSource() = default;
  // False when the window can't be examined (gone, or not a window).
  virtual bool Info(WindowHandle window, WindowInfo& out) = 0;
  // The title, at most 255 characters; nothing when it can't be read.
  virtual std::optional<std::string> Title(WindowHandle window) = 0;
  // The class name, at most 255 characters; nothing when it can't be read.
  virtual std::optional<std::string> ClassName(WindowHandle window) = 0;
};

}  // namespace plat
