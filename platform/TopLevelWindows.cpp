#include "platform/TopLevelWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "platform/TextLayout.h"
#include "platform/Window.h"
#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {
namespace {

using namespace plat::x11;

bool IsUtility(Display* display, Window window) {
  static const char* const kTypes[] = {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                                       "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_DOCK",
                                       "_NET_WM_WINDOW_TYPE_SPLASH",  "_NET_WM_WINDOW_TYPE_DESKTOP"};
  const auto types = Atoms(display, window, "_NET_WM_WINDOW_TYPE");
  for (const char* name : kTypes) {
    if (std::find(types.begin(), types.end(), Intern(display, name)) != types.end()) return true;
  }
  return false;
}

bool Describe(Display* display, Window window, TopLevel& out) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  out.id = window;
  out.title = FirstCharacters(x11::Title(display, window).value_or(std::string()), 255);
  out.className = FirstCharacters(x11::ClassName(display, window).value_or(std::string()), 255);
  const auto pid = Cardinals(display, window, "_NET_WM_PID");
  out.pid = pid.empty() ? 0 : static_cast<pid_t>(pid[0]);
  out.minimized = WmState(display, window) == IconicState ||
                  HasAtom(display, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
  out.visible = attributes.map_state == IsViewable || out.minimized;
  Window owner = None;
  out.transient = XGetTransientForHint(display, window, &owner) && owner != None;
  out.utility = IsUtility(display, window);
  Window child = None;
  int x = 0, y = 0;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
  out.rect = plat::Rect{x, y, x + attributes.width, y + attributes.height};
  return true;
}

std::vector<Window> ClientWindows(Display* display) {
  const Window root = DefaultRootWindow(display);
  if (WindowManager(display) != None) {
    auto clients = Windows(display, root, "_NET_CLIENT_LIST");
    if (!clients.empty()) return clients;
  }
  std::vector<Window> out;
  Window rootReturn = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.override_redirect) continue;
    if (attributes.map_state == IsViewable || WmState(display, children[i]) == IconicState) out.push_back(children[i]);
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

std::vector<TopLevel> EnumTopLevel() {
  std::vector<TopLevel> out;
  Display* display = ThreadDisplay();
  if (!display) return out;
  for (Window window : ClientWindows(display)) {
    TopLevel top;
    if (Describe(display, window, top)) out.push_back(std::move(top));
  }
  return out;
}

bool X11WindowInfoSource::Info(plat::WindowHandle window, plat::WindowInfo& out) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return false;
  TopLevel top;
  if (!Describe(display, static_cast<Window>(window), top)) return false;
  // A top-level window sits on the root or, under a window manager, in its
  // frame and carries WM_STATE; anything else lives inside another window.
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, static_cast<Window>(window), &root, &parent, &children, &count)) return false;
  if (children) XFree(children);
  out.visible = top.visible;
  out.hasParent = parent != root && WmState(display, static_cast<Window>(window)) == 0;
  out.emptyRect = top.rect.Empty();
  out.minimised = top.minimized;
  out.toolWindow = top.utility || HasAtom(display, static_cast<Window>(window), "_NET_WM_STATE",
                                           "_NET_WM_STATE_SKIP_TASKBAR");
  return true;
}

std::optional<std::string> X11WindowInfoSource::Title(plat::WindowHandle window) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return std::nullopt;
  auto title = x11::Title(display, static_cast<Window>(window));
  if (title) *title = FirstCharacters(*title, 255);
  return title;
}

std::optional<std::string> X11WindowInfoSource::ClassName(plat::WindowHandle window) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return std::nullopt;
  auto name = x11::ClassName(display, static_cast<Window>(window));
  if (name) *name = FirstCharacters(*name, 255);
  return name;
}

}  // namespace plat::ui
