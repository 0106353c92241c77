#include "platform/TopLevelWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <algorithm>
#include <atomic>

#include "platform/Canvas.h"
#include "platform/TextLayout.h"
#include "platform/Window.h"
#include "platform/XConnection.h"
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

// Another program's icon sizes are not trusted: each is checked against
// what the property holds.
constexpr long kLargestIcon = 1024;

struct IconAt {
  std::size_t pixels = 0;  // index of the first pixel
  int width = 0;
  int height = 0;
};

std::vector<IconAt> Icons(const std::vector<long>& data) {
  std::vector<IconAt> icons;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const long w = data[at] & 0xFFFFFFFF;
    const long h = data[at + 1] & 0xFFFFFFFF;
    if (w <= 0 || h <= 0 || w > kLargestIcon || h > kLargestIcon) break;
    const std::size_t count = static_cast<std::size_t>(w * h);
    if (data.size() - at - 2 < count) break;
    icons.push_back(IconAt{at + 2, static_cast<int>(w), static_cast<int>(h)});
    at += 2 + count;
  }
  return icons;
}

}  // namespace

std::optional<Image> WindowIcon(WindowId window, Size size) {
  Display* display = ThreadDisplay();
  if (!display || window == 0 || size.w <= 0 || size.h <= 0) return std::nullopt;
  const auto data = Cardinals(display, static_cast<Window>(window), "_NET_WM_ICON");
  const auto icons = Icons(data);
  if (icons.empty()) return std::nullopt;
  const auto bigEnough = [&](const IconAt& icon) { return icon.width >= size.w && icon.height >= size.h; };
  const IconAt* best = &icons.front();
  for (const IconAt& icon : icons) {
    const long area = static_cast<long>(icon.width) * icon.height;
    const long bestArea = static_cast<long>(best->width) * best->height;
    if (bigEnough(icon) ? (!bigEnough(*best) || area < bestArea) : (!bigEnough(*best) && area > bestArea)) {
      best = &icon;
    }
  }
  Image source(best->width, best->height);
  for (std::size_t i = 0; i < source.pixels.size(); ++i) {
    source.pixels[i] = Premultiply(static_cast<std::uint32_t>(data[best->pixels + i] & 0xFFFFFFFF));
  }
  if (source.width == size.w && source.height == size.h) return source;
  Image scaled(size.w, size.h);
  {
    Canvas canvas(scaled);
    canvas.Picture(source, 0, 0, size.w, size.h);
  }
  return scaled;
}

bool IsHung(WindowId window, std::chrono::milliseconds timeout) {
  if (window == 0 || OnCallingThread(window)) return false;
  // A connection of its own, so that waiting for the answer takes no event
  // from the thread's GUI connection.
  auto connection = plat::XConnection::Open(DisplayName());
  if (!connection) return false;
  Display* display = connection->display();
  const Window root = DefaultRootWindow(display);
  const Atom protocolsAtom = Intern(display, "WM_PROTOCOLS");
  const Atom ping = Intern(display, "_NET_WM_PING");
  {
    plat::XConnection::ErrorTrap trap(*connection);
    Atom* protocols = nullptr;
    int count = 0;
    const bool listed = XGetWMProtocols(display, static_cast<Window>(window), &protocols, &count) != 0;
    const bool answers = listed && std::find(protocols, protocols + count, ping) != protocols + count;
    if (protocols) XFree(protocols);
    if (trap.Sync() != 0 || !answers) return false;
  }
  // The answer comes back to the root window.
  XSelectInput(display, root, SubstructureNotifyMask);
  static std::atomic<long> stamps{1};
  const long stamp = stamps++;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = protocolsAtom;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  {
    plat::XConnection::ErrorTrap trap(*connection);
    XSendEvent(display, static_cast<Window>(window), False, NoEventMask, &event);
    if (trap.Sync() != 0) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connection->Alive()) {
    while (XPending(display) > 0) {
      XEvent answer;
      XNextEvent(display, &answer);
      if (answer.type == ClientMessage && answer.xclient.window == root &&
          answer.xclient.message_type == protocolsAtom && static_cast<Atom>(answer.xclient.data.l[0]) == ping &&
          answer.xclient.data.l[1] == stamp && static_cast<WindowId>(answer.xclient.data.l[2]) == window) {
        return false;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return false;
}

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
