#include "platform/TopLevelWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/Canvas.h"
#include "platform/TextLayout.h"
#include "platform/Window.h"
#include "platform/XConnection.h"
#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {
namespace {

using namespace plat::x11;

constexpr const char* kUtilityTypes[] = {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                                         "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_DOCK",
                                         "_NET_WM_WINDOW_TYPE_SPLASH",  "_NET_WM_WINDOW_TYPE_DESKTOP"};
// Long enough for a title of 255 characters of four bytes.
constexpr std::uint32_t kTextLongs = 1024;
constexpr std::uint32_t kListLongs = 64;
// As much of an icon property as a single read takes elsewhere.
constexpr std::uint32_t kIconLongs = 1u << 20;

// A property request's answer; an error or a missing property reads as
// type None.
x11::PropertyValue Take(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  x11::PropertyValue value;
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
  std::free(error);
  if (!reply) return value;
  value.type = reply->type;
  value.format = reply->format;
  const int length = xcb_get_property_value_length(reply);
  const auto* data = static_cast<const unsigned char*>(xcb_get_property_value(reply));
  if (reply->type != XCB_NONE && length > 0) {
    if (reply->format == 8) {
      value.bytes.assign(data, data + length);
    } else if (reply->format == 32) {
      const std::size_t items = static_cast<std::size_t>(length) / 4;
      value.longs.resize(items);
      for (std::size_t i = 0; i < items; ++i) {
        std::uint32_t item = 0;
        std::memcpy(&item, data + 4 * i, 4);
        value.longs[i] = static_cast<long>(item);
      }
    }
  }
  std::free(reply);
  return value;
}

// The error is read through its address: as a plain argument it could be
// read before the call beside it has filled it in.
template <class Reply>
Reply* Answer(Reply* reply, xcb_generic_error_t** error) {
  std::free(*error);
  *error = nullptr;
  return reply;
}

bool Holds(const std::vector<long>& atoms, Atom atom) {
  return std::find(atoms.begin(), atoms.end(), static_cast<long>(atom)) != atoms.end();
}

// The requests about one window, sent before any answer is read.
struct Asked {
  Window window = None;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t place;
  xcb_query_tree_cookie_t tree;
  xcb_get_property_cookie_t netName, name, wmClass, pid, wmState, netState, transient, type, icon;
};

std::optional<Image> IconFrom(const std::vector<long>& data, Size size);

// Every window's facts in one pass: all requests first, then the answers in
// the same order. Windows that went meanwhile are left out.
std::vector<TopLevel> DescribeAll(Display* display, const std::vector<Window>& windows, std::optional<Size> iconSize) {
  std::vector<TopLevel> out;
  if (windows.empty()) return out;
  xcb_connection_t* c = XGetXCBConnection(display);
  const Window root = DefaultRootWindow(display);
  const Atom utf8 = Intern(display, "UTF8_STRING");
  const Atom netName = Intern(display, "_NET_WM_NAME");
  const Atom pid = Intern(display, "_NET_WM_PID");
  const Atom wmState = Intern(display, "WM_STATE");
  const Atom netState = Intern(display, "_NET_WM_STATE");
  const Atom type = Intern(display, "_NET_WM_WINDOW_TYPE");
  const Atom icon = Intern(display, "_NET_WM_ICON");
  const Atom hidden = Intern(display, "_NET_WM_STATE_HIDDEN");
  const Atom skipTaskbar = Intern(display, "_NET_WM_STATE_SKIP_TASKBAR");
  std::vector<Atom> utilityTypes;
  for (const char* name : kUtilityTypes) utilityTypes.push_back(Intern(display, name));
  XFlush(display);

  std::vector<Asked> asked(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto w = static_cast<xcb_window_t>(windows[i]);
    Asked& a = asked[i];
    a.window = windows[i];
    a.attributes = xcb_get_window_attributes(c, w);
    a.geometry = xcb_get_geometry(c, w);
    a.place = xcb_translate_coordinates(c, w, static_cast<xcb_window_t>(root), 0, 0);
    a.tree = xcb_query_tree(c, w);
    a.netName = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(netName), static_cast<xcb_atom_t>(utf8), 0, kTextLongs);
    a.name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTextLongs);
    a.wmClass = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kTextLongs);
    a.pid = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(pid), XCB_ATOM_CARDINAL, 0, 1);
    a.wmState = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(wmState), static_cast<xcb_atom_t>(wmState), 0, 2);
    a.netState = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(netState), XCB_ATOM_ATOM, 0, kListLongs);
    a.transient = xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
    a.type = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(type), XCB_ATOM_ATOM, 0, kListLongs);
    if (iconSize) a.icon = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(icon), XCB_ATOM_CARDINAL, 0, kIconLongs);
  }

  for (const Asked& a : asked) {
    xcb_generic_error_t* error = nullptr;
    auto* attributes = Answer(xcb_get_window_attributes_reply(c, a.attributes, &error), &error);
    auto* geometry = Answer(xcb_get_geometry_reply(c, a.geometry, &error), &error);
    auto* place = Answer(xcb_translate_coordinates_reply(c, a.place, &error), &error);
    auto* tree = Answer(xcb_query_tree_reply(c, a.tree, &error), &error);
    // Every answer is taken, kept or not, so that none is left waiting.
    const x11::PropertyValue netNameValue = Take(c, a.netName);
    const x11::PropertyValue nameValue = Take(c, a.name);
    const x11::PropertyValue classValue = Take(c, a.wmClass);
    const x11::PropertyValue pidValue = Take(c, a.pid);
    const x11::PropertyValue stateValue = Take(c, a.wmState);
    const x11::PropertyValue netStateValue = Take(c, a.netState);
    const x11::PropertyValue transientValue = Take(c, a.transient);
    const x11::PropertyValue typeValue = Take(c, a.type);
    const x11::PropertyValue iconValue = iconSize ? Take(c, a.icon) : x11::PropertyValue{};
    if (attributes && geometry && place && tree) {
      TopLevel top;
      top.id = a.window;
      const auto title = x11::TitleOf(display, netNameValue, nameValue);
      top.hasTitle = title.has_value();
      top.title = FirstCharacters(title.value_or(std::string()), 255);
      const auto className = x11::ClassNameOf(classValue);
      top.hasClass = className.has_value();
      top.className = FirstCharacters(className.value_or(std::string()), 255);
      top.pid = pidValue.longs.empty() ? 0 : static_cast<pid_t>(pidValue.longs[0]);
      const long state = stateValue.longs.empty() ? 0 : stateValue.longs[0];
      top.minimized = state == IconicState || Holds(netStateValue.longs, hidden);
      top.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE || top.minimized;
      top.transient = !transientValue.longs.empty() && transientValue.longs[0] != None;
      top.utility = std::any_of(utilityTypes.begin(), utilityTypes.end(),
                                [&](Atom t) { return Holds(typeValue.longs, t); });
      top.skipTaskbar = Holds(netStateValue.longs, skipTaskbar);
      // A top-level window sits on the root or, under a window manager, in
      // its frame and carries WM_STATE; anything else lives inside another.
      top.hasParent = tree->parent != root && state == 0;
      top.rect = plat::Rect{place->dst_x, place->dst_y, place->dst_x + geometry->width, place->dst_y + geometry->height};
      if (iconSize) top.icon = IconFrom(iconValue.longs, *iconSize);
      out.push_back(std::move(top));
    }
    std::free(attributes);
    std::free(geometry);
    std::free(place);
    std::free(tree);
  }
  return out;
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
  const std::vector<Window> all(children, children + count);
  if (children) XFree(children);
  // The mapped (or iconic) ones that are not override-redirect, asked in one go.
  xcb_connection_t* c = XGetXCBConnection(display);
  const Atom wmState = Intern(display, "WM_STATE");
  XFlush(display);
  std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_property_cookie_t>> asked;
  for (Window child : all) {
    const auto w = static_cast<xcb_window_t>(child);
    asked.emplace_back(xcb_get_window_attributes(c, w),
                       xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(wmState), static_cast<xcb_atom_t>(wmState), 0, 2));
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    auto* attributes = Answer(xcb_get_window_attributes_reply(c, asked[i].first, &error), &error);
    const x11::PropertyValue state = Take(c, asked[i].second);
    if (attributes && !attributes->override_redirect &&
        (attributes->map_state == XCB_MAP_STATE_VIEWABLE || (!state.longs.empty() && state.longs[0] == IconicState))) {
      out.push_back(all[i]);
    }
    std::free(attributes);
  }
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

std::optional<Image> IconFrom(const std::vector<long>& data, Size size) {
  if (size.w <= 0 || size.h <= 0) return std::nullopt;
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

}  // namespace

std::optional<Image> WindowIcon(WindowId window, Size size) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return std::nullopt;
  return IconFrom(Cardinals(display, static_cast<Window>(window), "_NET_WM_ICON"), size);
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

std::vector<TopLevel> EnumTopLevel(std::optional<Size> iconSize) {
  Display* display = ThreadDisplay();
  if (!display) return {};
  return DescribeAll(display, ClientWindows(display), iconSize);
}

namespace {

void Fill(const TopLevel& top, plat::WindowInfo& out) {
  out.visible = top.visible;
  out.hasParent = top.hasParent;
  out.emptyRect = top.rect.Empty();
  out.minimised = top.minimized;
  out.toolWindow = top.utility || top.skipTaskbar;
}

}  // namespace

bool X11WindowInfoSource::Info(plat::WindowHandle window, plat::WindowInfo& out) {
  Display* display = ThreadDisplay();
  if (!display || window == 0) return false;
  const auto described = DescribeAll(display, {static_cast<Window>(window)}, std::nullopt);
  if (described.empty()) return false;
  Fill(described.front(), out);
  return true;
}

TopLevelSnapshot::TopLevelSnapshot(const std::vector<TopLevel>& windows) : windows_(windows) {}

const TopLevel* TopLevelSnapshot::Find(plat::WindowHandle window) const {
  for (const TopLevel& top : windows_) {
    if (top.id == window) return &top;
  }
  return nullptr;
}

bool TopLevelSnapshot::Info(plat::WindowHandle window, plat::WindowInfo& out) {
  const TopLevel* top = Find(window);
  if (!top) return false;
  Fill(*top, out);
  return true;
}

std::optional<std::string> TopLevelSnapshot::Title(plat::WindowHandle window) {
  const TopLevel* top = Find(window);
  if (!top || !top->hasTitle) return std::nullopt;
  return top->title;
}

std::optional<std::string> TopLevelSnapshot::ClassName(plat::WindowHandle window) {
  const TopLevel* top = Find(window);
  if (!top || !top->hasClass) return std::nullopt;
  return top->className;
}

std::optional<Image> TopLevelSnapshot::Icon(plat::WindowHandle window) const {
  const TopLevel* top = Find(window);
  return top ? top->icon : std::nullopt;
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
