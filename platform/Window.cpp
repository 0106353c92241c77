/*
 * Puts windows on an X server through Xlib, with one connection per GUI thread.
 * GuiConnection::Current opens that connection on first use, and Create makes a window on it,
 * records a WindowState in g_states, hands the handler to Adopt and joins the connection to the
 * thread's loop. From then on Pump reads X events and Handle turns them into messages for the
 * window's handler. Pictures given to Present stay in the window's state, so an Expose can be
 * answered without asking the handler. g_mutex guards the state shared between threads, and it is
 * released before handlers run. CloseThreadDisplay ends the windows first and the connection last.
 */
#include "platform/Window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/XConnection.h"
#include "platform/XGui.h"
#include "platform/XProperties.h"
#include "platform/XRequests.h"

namespace plat::ui {
namespace {

using namespace plat::x11;

// StructureNotifyMask brings a window's own ConfigureNotify and DestroyNotify. The enter and leave
// masks feed the hover watchers, and key releases are not asked for.
constexpr long kEventMask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | EnterWindowMask | LeaveWindowMask | KeyPressMask |
                            FocusChangeMask;
// Events the X connection's watch handles on one turn of the thread's loop.
constexpr int kEventsPerTurn = 64;

// What the layer remembers of a window it made; any thread, under g_mutex.
struct WindowState {
  // The kStyle bits from the WindowSpec. Handle reads kStyleChild here to pass unhandled keys
  // upwards, and Present reads kStyleLayered to decide whether alpha is kept.
  unsigned style = 0;
  int depth = 24;
  Visual* visual = nullptr;
  // While false, Handle drops buttons, motion, key presses and close requests, but still delivers
  // paint, size, focus and hover. The server knows nothing of this flag.
  bool enabled = true;
  bool keepOnTop = false;       // topmost where no window manager keeps it so
  bool overrideRedirect = false;
  // The screen rectangle from before maximising. Show(Maximize) fills it and Show(Restore) takes
  // it out and clears it.
  std::optional<Rect> restore;  // maximised without a window manager
  // Shared and immutable, so a copy of the state can be painted from without holding g_mutex, even
  // if a newer picture replaces this one meanwhile.
  std::shared_ptr<const Image> presented;
  std::thread::id thread;  // the window's GUI thread
  // The connection it was made on: thread ids come round again, these never.
  std::uint64_t connection = 0;
};

// The colour cube a colour-map screen (8-bit PseudoColor, say) draws
// windows in: kCubeLevels levels of red, green and blue, red the slowest.
constexpr int kCubeLevels = 6;
using ColourCube = std::array<unsigned long, kCubeLevels * kCubeLevels * kCubeLevels>;

// The cube's pixel values in the screen's default map: each colour shared
// where the map holds it or can take it, else the nearest the map holds.
ColourCube AllocateColourCube(Display* display) {
  const int screen = DefaultScreen(display);
  const Colormap map = DefaultColormap(display, screen);
  ColourCube cube{};
  std::vector<XColor> held;  // the whole map, read once a colour is refused
  for (std::size_t i = 0; i < cube.size(); ++i) {
    XColor want{};
    // The index is red * 36 + green * 6 + blue, and VisualPixels::Of must use the same order.
    // Index 100 gives levels 2, 4 and 4, so red is 2 * 65535 / 5 = 26214 and green and blue are
    // 52428.
    want.red = static_cast<unsigned short>(i / (kCubeLevels * kCubeLevels) * 65535 / (kCubeLevels - 1));
    want.green = static_cast<unsigned short>(i / kCubeLevels % kCubeLevels * 65535 / (kCubeLevels - 1));
    want.blue = static_cast<unsigned short>(i % kCubeLevels * 65535 / (kCubeLevels - 1));
    want.flags = DoRed | DoGreen | DoBlue;
    XColor got = want;
    if (XAllocColor(display, map, &got)) {
      cube[i] = got.pixel;
      continue;
    }
    // Reached once XAllocColor refuses a colour. The map is queried a single time, at most 256
    // cells, and later refusals search the same list.
    if (held.empty()) {
      held.resize(std::size_t(std::min(DisplayCells(display, screen), 256)));
      for (std::size_t c = 0; c < held.size(); ++c) held[c].pixel = c;
      XQueryColors(display, map, held.data(), static_cast<int>(held.size()));
    }
    // -1 marks that no cell has been compared yet, so the first one is taken whatever its
    // distance. The sums need 64 bits: three squared differences of up to 65535 come to about
    // 1.3e10.
    long long best = -1;
    for (const XColor& c : held) {
      const long long dr = c.red - want.red, dg = c.green - want.green, db = c.blue - want.blue;
      const long long distance = dr * dr + dg * dg + db * db;
      if (best < 0 || distance < best) {
        best = distance;
        cube[i] = c.pixel;
      }
    }
  }
  return cube;
}

// Whether a visual's pixels are colours of their own (true or direct
// colour) rather than entries of a colour map.
bool HasColourMasks(const Visual* visual) {
  return (visual->red_mask | visual->green_mask | visual->blue_mask) != 0;
}

// Pixel values of a true-colour visual from 0xAARRGGBB colours: the screen
// may be 16 or 30 bits deep, or keep its channels in another order. Alpha
// goes where a 32-bit visual's colours leave room (an ARGB window's). A
// colour-map visual takes the nearest colour of the cube.
class VisualPixels {
 public:
  VisualPixels(const Visual* visual, int depth, const ColourCube* cube = nullptr)
      : cube_(HasColourMasks(visual) ? nullptr : cube) {
    Table(visual->red_mask, red_);
    Table(visual->green_mask, green_);
    Table(visual->blue_mask, blue_);
    const unsigned long colours = visual->red_mask | visual->green_mask | visual->blue_mask;
    // On a 32-bit visual, alpha gets the bits the colours leave free, 0xFF000000 with the usual
    // masks. At other depths the mask is 0, which makes a table of zeros, so Of can OR alpha in
    // without a test.
    Table(depth == 32 ? 0xFFFFFFFFUL & ~colours : 0, alpha_);
  }
  // Whether the visual's pixels are 0xAARRGGBB (given 32 bits a pixel).
  static bool Native(const Visual* visual) {
    // Tests the colour masks alone. ImageFor also checks pixel size, byte order and row length
    // before it lends out the picture's own memory.
    return visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
  }
  unsigned long Of(std::uint32_t argb) const {
    if (cube_ != nullptr) {
      // Rounds a channel to the nearest of the six levels: 128 gives (128 * 5 + 127) / 255 = 3. So
      // 0xFF80FF00 has levels 3, 5 and 0 and takes entry (3 * 6 + 5) * 6 + 0 = 138.
      const auto level = [](std::uint32_t v) { return ((v & 0xFF) * (kCubeLevels - 1) + 127) / 255; };
      return (*cube_)[(level(argb >> 16) * kCubeLevels + level(argb >> 8)) * kCubeLevels + level(argb)];
    }
    return alpha_[argb >> 24] | red_[(argb >> 16) & 0xFF] | green_[(argb >> 8) & 0xFF] | blue_[argb & 0xFF];
  }

 private:
  // Shifts the mask down to bit 0 to learn its position and its largest value, then scales 0..255
  // to 0..that value with rounding and shifts back. This expects the mask's bits to be contiguous.
  // For a 16-bit screen's green, 0x7E0, the shift is 5 and the largest value 63, so 128 becomes
  // (128 * 63 + 127) / 255 = 32 and is stored as 0x400. A zero mask yields zeros.
  static void Table(unsigned long mask, std::array<unsigned long, 256>& out) {
    int shift = 0;
    while (mask != 0 && (mask & 1UL) == 0) {
      mask >>= 1;
      ++shift;
    }
    for (unsigned long v = 0; v < 256; ++v) out[v] = (v * mask + 127) / 255 << shift;
  }

  // Borrowed from the GuiConnection. Null for a visual with colour masks, even when the caller
  // passed a cube.
  const ColourCube* cube_;
  std::array<unsigned long, 256> alpha_{};
  std::array<unsigned long, 256> red_{};
  std::array<unsigned long, 256> green_{};
  std::array<unsigned long, 256> blue_{};
};

// The picture's pixels in an image of the window's visual and depth; its
// own memory when the server's pixels are the picture's, else a converted
// copy in data. Null when Xlib can't make one.
XImage* ImageFor(Display* display, Visual* visual, int depth, const Image& image, std::vector<char>& data,
                 const ColourCube* cube) {
  const auto width = static_cast<unsigned>(image.width);
  const auto height = static_cast<unsigned>(image.height);
  // Created without pixel memory: the row length of 0 lets Xlib work out its own from the 32-bit
  // padding, and the code below relies on that figure.
  XImage* ximage = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, width, height,
                                32, 0);
  if (!ximage) return nullptr;
  // The usual visual takes the picture's own memory: no tables, no copy.
  if (VisualPixels::Native(visual) && ximage->bits_per_pixel == 32 && ximage->byte_order == LSBFirst &&
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && ximage->bytes_per_line == image.width * 4) {
    // The cast is there because XImage wants a plain char pointer; XPutImage only reads from it.
    // The picture must outlive the XImage, and the caller must set data to null before
    // XDestroyImage, which would otherwise free memory it doesn't own.
    ximage->data = reinterpret_cast<char*>(const_cast<std::uint32_t*>(image.pixels.data()));
    return ximage;
  }
  // The caller's vector owns this memory, so it must be neither resized nor destroyed while the
  // XImage is in use.
  data.assign(std::size_t(ximage->bytes_per_line) * height, 0);
  ximage->data = data.data();
  const VisualPixels pixels(visual, depth, cube);
  const int bytes = ximage->bits_per_pixel / 8;
  // Pixels of one to four whole bytes are written directly below. Other layouts, such as 4 bits a
  // pixel, go through the slower XPutPixel.
  const bool whole = ximage->bits_per_pixel % 8 == 0 && bytes >= 1 && bytes <= 4;
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<unsigned char*>(data.data()) + std::size_t(y) * ximage->bytes_per_line;
    for (int x = 0; x < image.width; ++x) {
      const unsigned long value = pixels.Of(image.At(x, y));
      if (!whole) {
        XPutPixel(ximage, x, y, value);
        continue;
      }
      unsigned char* p = row + std::size_t(x) * bytes;
      for (int i = 0; i < bytes; ++i) {
        // Follows the image's byte order, not the processor's. The two-byte value 0xF81F is stored
        // as F8 1F for MSBFirst and as 1F F8 for LSBFirst.
        const int shift = ximage->byte_order == MSBFirst ? 8 * (bytes - 1 - i) : 8 * i;
        p[i] = static_cast<unsigned char>(value >> shift);
      }
    }
  }
  return ximage;
}

// Guards the three globals below. It isn't recursive, so code that runs under it, such as the
// change passed to UpdateState, must not call StateOf or UpdateState.
std::mutex g_mutex;
std::string g_displayName;
std::function<void(const std::string&)> g_lostHandler;
// Windows of all GUI threads in the process, by X id. Create adds an entry, and the cleanup it
// gives to Adopt removes it.
std::unordered_map<WindowId, WindowState> g_states;

// Returns a snapshot, so callers can send messages and make X requests without the lock. A change
// to the copy is not stored; that takes UpdateState.
std::optional<WindowState> StateOf(WindowId window) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_states.find(window);
  if (it == g_states.end()) return std::nullopt;
  return it->second;
}

// Runs change on the stored state under g_mutex. Does nothing for an id that has no entry, so a
// window destroyed in the meantime needs no check by the caller.
template <class F>
void UpdateState(WindowId window, F&& change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_states.find(window);
  if (it != g_states.end()) change(it->second);
}

bool Viewable(Display* display, Window window);

// The calling thread's connection, its queue watch and the windows it made.
class GuiConnection {
 public:
  // Opens the connection on the thread's first call. If that fails the slot stays empty and the
  // next call tries again. After a loss the slot stays filled but this returns null, so the thread
  // doesn't reconnect until CloseThreadDisplay has emptied the slot.
  static GuiConnection* Current() {
    auto& slot = Slot();
    if (!slot) {
      std::string name;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        name = g_displayName;
      }
      auto connection = plat::XConnection::Open(name);
      if (!connection) return nullptr;
      slot.reset(new GuiConnection(std::move(connection)));
    }
    return slot->lost_ ? nullptr : slot.get();
  }
  // The slot itself, for callers that must not open a connection merely by asking.
  static std::unique_ptr<GuiConnection>& Slot() {
    thread_local std::unique_ptr<GuiConnection> connection;
    return connection;
  }

  // Leaves the queue alone: at thread exit it may be gone already.
  ~GuiConnection() = default;

  // Must be called while the thread's queue still exists and before the connection goes, since the
  // destructor doesn't do it. CloseThreadDisplay does so just before it resets the slot.
  void Unwatch() {
    if (watching_) UnwatchFd(fd_);
    watching_ = false;
  }

  Display* display() const { return connection_->display(); }
  plat::XConnection& connection() { return *connection_; }
  // Unique in the process, unlike the thread's id.
  std::uint64_t serial() const { return serial_; }

  // Joins the connection to the thread's queue; done when the thread makes
  // its first window, so that threads that only query stay off the queue.
  void Watch() {
    if (watching_) return;
    watching_ = true;
    WatchFd(
        fd_, [this] { Pump(); },
        [this] {
          // True asks for a call of Pump. A dead connection needs one so that Pump can report the
          // loss, and events Xlib has already read into its own queue need one because the
          // descriptor won't become readable for them. The flush sends requests that are still
          // buffered.
          if (!connection_->Alive()) return true;
          XFlush(display());
          return XQLength(display()) > 0;
        });
  }

  // The same pair may be added more than once: the watcher is then told that many times, and each
  // UnwatchHover takes away one entry.
  void WatchHover(WindowId tool, WindowId watcher) { hoverWatchers_.emplace(tool, watcher); }
  void UnwatchHover(WindowId tool, WindowId watcher) {
    const auto range = hoverWatchers_.equal_range(tool);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == watcher) {
        hoverWatchers_.erase(it);
        return;
      }
    }
  }
  std::size_t HoverWatchCount() const { return hoverWatchers_.size(); }

  void NotifyHover(WindowId tool, std::uintptr_t inside, std::intptr_t where) {
    const auto range = hoverWatchers_.equal_range(tool);
    // A copy, because a handler may add or remove watchers while it is being told, which could
    // invalidate the iterators. Watchers whose window is gone are dropped along the way, one entry
    // for each time they appear in the copy.
    std::vector<WindowId> watchers;
    for (auto it = range.first; it != range.second; ++it) watchers.push_back(it->second);
    for (WindowId watcher : watchers) {
      if (IsWindow(watcher)) {
        Deliver(watcher, kMsgToolHover, inside, where);
      } else {
        for (auto it = hoverWatchers_.find(tool); it != hoverWatchers_.end() && it->first == tool; ++it) {
          if (it->second == watcher) {
            hoverWatchers_.erase(it);
            break;
          }
        }
      }
    }
  }

  void WatchRoot(WindowId window) {
    if (rootWatchers_.empty()) AddRootMask(StructureNotifyMask);
    rootWatchers_.push_back(window);
    XFlush(display());
  }

  // Restacks and maps on the root reach this connection from now on, so
  // that its keep-on-top windows can stay above whatever rises.
  void WatchStacking() {
    if (watchingStacking_) return;
    watchingStacking_ = true;
    AddRootMask(SubstructureNotifyMask);
  }

  // Raises this process's keep-on-top windows, in their order, when a
  // window that is not kept on top itself lies above one of them. Windows
  // kept on top never raise themselves over one another, so two of them
  // that overlap settle at once instead of raising each other forever.
  void KeepOnTop() {
    // The value tells whether the window belongs to this thread. Windows of other threads count as
    // peers here: they neither cover this thread's windows nor get raised by it.
    std::unordered_map<WindowId, bool> ours;  // keep-on-top, any thread
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& [id, state] : g_states) {
        if (state.keepOnTop) ours.emplace(id, state.thread == std::this_thread::get_id());
      }
    }
    if (ours.empty()) return;
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    // Other programs may destroy their windows between XQueryTree and the questions asked about
    // each one, so the X errors this causes are expected.
    plat::XConnection::ErrorTrap trap(*connection_);
    if (!XQueryTree(display(), DefaultRootWindow(display()), &rootReturn, &parent, &children, &count)) return;
    std::vector<Window> stack(children, children + count);
    if (children) XFree(children);
    std::vector<Window> mine;  // this thread's, bottom to top
    bool covered = false;
    for (Window child : stack) {
      const auto it = ours.find(child);
      if (it != ours.end()) {
        if (it->second && Viewable(display(), child)) mine.push_back(child);
        continue;
      }
      // XQueryTree lists windows bottom to top, so whatever comes after the first entry of mine
      // lies above it. With A kept on top, B ordinary and C kept on top, B covers A; raising A and
      // then C gives B, A, C.
      if (mine.empty()) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display(), child, &attributes) || attributes.map_state != IsViewable) continue;
      // Menus, tips and other programs' topmost windows are peers.
      if (attributes.override_redirect) continue;
      if (HasAtom(display(), child, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE")) continue;
      covered = true;
    }
    if (!covered) return;
    // Goes from bottom to top, so the windows keep their order among themselves.
    for (Window window : mine) XRaiseWindow(display(), window);
    XFlush(display());
  }

  // The colour cube of a colour-map screen, allocated at its first use;
  // null on a true-colour one.
  const ColourCube* Cube() {
    if (HasColourMasks(DefaultVisual(display(), DefaultScreen(display())))) return nullptr;
    if (!cube_) cube_ = std::make_unique<ColourCube>(AllocateColourCube(display()));
    return cube_.get();
  }

  // Falls back to the default visual and its depth where the screen has no 32-bit TrueColor one.
  // Create recognises the fallback by comparing the result with the default visual.
  Visual* ArgbVisual(int& depth) {
    XVisualInfo info;
    if (XMatchVisualInfo(display(), DefaultScreen(display()), 32, TrueColor, &info)) {
      depth = 32;
      return info.visual;
    }
    depth = DefaultDepth(display(), DefaultScreen(display()));
    return DefaultVisual(display(), DefaultScreen(display()));
  }

 private:
  explicit GuiConnection(std::unique_ptr<plat::XConnection> connection)
      : connection_(std::move(connection)), fd_(ConnectionNumber(connection_->display())) {}

  // A bounded number of events per turn: events that keep coming (each
  // handled one bringing the next) would otherwise keep the thread's
  // messages, timers and other descriptors waiting for ever. What is left
  // in Xlib's queue makes the loop call again on its next turn.
  void Pump() {
    // Alive is asked again before each event, since handling one may be what finds the connection
    // broken.
    for (int handled = 0; handled < kEventsPerTurn && connection_->Alive() && XPending(display()) > 0; ++handled) {
      XEvent event;
      XNextEvent(display(), &event);
      Handle(event);
    }
    if (!connection_->Alive()) Lost();
  }

  // Runs its body once per connection. The descriptor leaves the loop first, and the handler is
  // copied out and called without g_mutex, so it may itself use functions that take the lock.
  void Lost() {
    if (lost_) return;
    lost_ = true;
    UnwatchFd(fd_);
    watching_ = false;
    std::function<void(const std::string&)> handler;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      handler = g_lostHandler;
      name = g_displayName;
    }
    if (name.empty() && std::getenv("DISPLAY")) name = std::getenv("DISPLAY");
    if (handler) {
      // An exception from the handler is swallowed so that the quit below is still posted.
      try {
        handler(name);
      } catch (...) {
      }
    }
    PostQuit(kExitDisplayLost);
  }

  // For messages whose answer makes no difference. Key presses call Send directly, because its
  // result decides whether the key goes on to the parent.
  static void Deliver(WindowId window, std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) {
    Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    Send(window, std::move(m));
  }

  // Sorts events by window: client messages to the root go to the root watchers, other root events
  // may restack, and the rest must belong to a window in g_states or are dropped. The state is a
  // snapshot, so a handler that disables its window affects the next event, not this one.
  void Handle(XEvent& event) {
    const WindowId window = event.xany.window;
    if (event.type == ClientMessage && event.xclient.window == DefaultRootWindow(display())) {
      rootWatchers_.erase(std::remove_if(rootWatchers_.begin(), rootWatchers_.end(),
                                         [](WindowId w) { return !IsWindow(w); }),
                          rootWatchers_.end());
      // Copied after dead watchers are pruned, because a handler may register another watcher
      // while the loop runs.
      const auto watchers = rootWatchers_;
      for (WindowId watcher : watchers) {
        Deliver(watcher, kMsgRootClientMessage, event.xclient.message_type, event.xclient.data.l[1]);
      }
      return;
    }
    if (window == DefaultRootWindow(display())) {
      // SubstructureNotifyMask reports changes to the root's children with the root as the event's
      // window. KeepOnTop's own raises come back here too, but by then nothing covers its windows
      // and it returns without raising again.
      if (watchingStacking_ && (event.type == ConfigureNotify || event.type == MapNotify)) KeepOnTop();
      return;
    }
    const auto state = StateOf(window);
    if (!state) return;
    const bool input = state->enabled;
    switch (event.type) {
      case Expose:
        // A nonzero count means more Expose events of the same series follow. The whole picture is
        // painted once, at the last.
        if (event.xexpose.count != 0) break;
        if (state->presented) {
          Repaint(window, *state);
        } else {
          Deliver(window, kMsgPaint);
        }
        break;
      case ConfigureNotify:
        // X sends ConfigureNotify for moves and restacking as well, so a handler may get the same
        // size several times.
        Deliver(window, kMsgSize, 0, PackPoint(event.xconfigure.width, event.xconfigure.height));
        break;
      case ButtonPress:
      case ButtonRelease: {
        if (!input) break;
        const bool press = event.type == ButtonPress;
        std::uint32_t id = 0;
        // Other buttons, among them the wheel's 4 and 5, leave id at 0 and are dropped. The
        // message carries the root position in wparam and the position inside the window in
        // lparam.
        if (event.xbutton.button == Button1) id = press ? kMsgLButtonDown : kMsgLButtonUp;
        if (event.xbutton.button == Button3) id = press ? kMsgRButtonDown : kMsgRButtonUp;
        if (id) {
          Deliver(window, id, static_cast<std::uintptr_t>(PackPoint(event.xbutton.x_root, event.xbutton.y_root)),
                  PackPoint(event.xbutton.x, event.xbutton.y));
        }
        break;
      }
      case MotionNotify:
        if (input) {
          Deliver(window, kMsgMouseMove, static_cast<std::uintptr_t>(PackPoint(event.xmotion.x_root, event.xmotion.y_root)),
                  PackPoint(event.xmotion.x, event.xmotion.y));
        }
        break;
      case EnterNotify:
        // Sent whether or not the window is enabled, so hover watchers also work over disabled
        // controls.
        NotifyHover(window, 1, PackPoint(event.xcrossing.x_root, event.xcrossing.y_root));
        break;
      case LeaveNotify:
        NotifyHover(window, 0, 0);
        if (input) Deliver(window, kMsgMouseLeave);
        break;
      case KeyPress: {
        if (!input) break;
        // Index 0 is the key without modifiers, so Shift and A still gives the lower-case keysym.
        // That is why Shift and Tab has to be turned into XK_ISO_Left_Tab by hand below.
        const KeySym sym = XLookupKeysym(&event.xkey, 0);
        std::uintptr_t key = sym;
        if (sym == XK_Escape) key = kKeyEscape;
        if (sym == XK_Return || sym == XK_KP_Enter) key = kKeyReturn;
        if (sym == XK_Tab && (event.xkey.state & ShiftMask)) key = XK_ISO_Left_Tab;
        // A key the control under the pointer leaves alone is its window's,
        // as X would have passed it on had the control not asked for keys.
        WindowId target = window;
        // Goes up from child to parent until a handler takes the key. It stops at a window without
        // kStyleChild, at the root, and at a parent that is unknown, disabled or on another
        // thread.
        while (!Send(target, Message{kMsgKeyDown, key, 0})) {
          const auto targetState = StateOf(target);
          if (!targetState || !(targetState->style & kStyleChild)) break;
          Window root = None, parent = None, *children = nullptr;
          unsigned count = 0;
          if (!XQueryTree(display(), static_cast<Window>(target), &root, &parent, &children, &count)) break;
          if (children) XFree(children);
          const auto parentState = parent != None && parent != root ? StateOf(parent) : std::nullopt;
          // Never waits on another thread's window from here.
          if (!parentState || !parentState->enabled || parentState->thread != std::this_thread::get_id()) break;
          target = parent;
        }
        break;
      }
      case FocusIn:
      case FocusOut:
        Deliver(window, kMsgActivate, event.type == FocusIn ? 1 : 0);
        break;
      case ClientMessage:
        if (event.xclient.message_type != Intern(display(), "WM_PROTOCOLS")) break;
        if (static_cast<Atom>(event.xclient.data.l[0]) == Intern(display(), "WM_DELETE_WINDOW")) {
          // A disabled window ignores the window manager's close button, so the owner of a modal
          // dialog can't be closed beneath it.
          if (input) Deliver(window, kMsgClose);
        } else if (static_cast<Atom>(event.xclient.data.l[0]) == Intern(display(), "_NET_WM_PING")) {
          // The protocol wants the same message sent back to the root window. It is answered for
          // disabled windows too, so an owner waiting behind its dialog isn't taken for hung.
          XEvent reply = event;
          reply.xclient.window = DefaultRootWindow(display());
          XSendEvent(display(), reply.xclient.window, False, SubstructureRedirectMask | SubstructureNotifyMask,
                     &reply);
        }
        break;
      case DestroyNotify:
        // Destroyed behind our back (a parent went): the handler hears of it
        // and the id is freed.
        if (event.xdestroywindow.window == window && IsWindow(window)) {
          // Sent while the id is still registered, so the handler can still be reached. A window
          // destroyed through the cleanup in Create doesn't get here: its state is erased before
          // XDestroyWindow, so its DestroyNotify stops at the StateOf check above.
          Deliver(window, kMsgDestroy);
          UpdateState(window, [](WindowState& s) { s.style = 0; });
          Destroy(window);
        }
        break;
      default:
        break;
    }
  }

 public:
  void Repaint(WindowId window, const WindowState& state) {
    const Image& image = *state.presented;
    if (image.Empty()) return;
    // May hold the pixels ximage points to, so it has to live until XPutImage is done. The image
    // is made for the window's own visual and depth, since XPutImage demands a matching depth.
    std::vector<char> converted;
    XImage* ximage = ImageFor(display(), state.visual, state.depth, image, converted, Cube());
    if (!ximage) return;
    GC gc = XCreateGC(display(), window, 0, nullptr);
    XPutImage(display(), window, gc, ximage, 0, 0, 0, 0, static_cast<unsigned>(image.width),
              static_cast<unsigned>(image.height));
    XFreeGC(display(), gc);
    ximage->data = nullptr;  // the picture's or the converted copy's memory
    XDestroyImage(ximage);
  }

 private:
  // Starts at 1, so the 0 in a fresh WindowState matches no connection.
  inline static std::atomic<std::uint64_t> nextSerial_{1};
  std::unique_ptr<plat::XConnection> connection_;
  std::unique_ptr<ColourCube> cube_;
  // Initialised from connection_, so it must stay declared after it.
  const int fd_;
  const std::uint64_t serial_ = nextSerial_.fetch_add(1);
  bool watching_ = false;
  // Never cleared. It makes Current return null while the slot still holds the lost connection.
  bool lost_ = false;
  // XSelectInput replaces this connection's whole mask for the window, so the present one is read
  // and added to. Without that, WatchStacking would end the events WatchRoot had asked for.
  void AddRootMask(long mask) {
    const Window root = DefaultRootWindow(display());
    XWindowAttributes attributes;
    XGetWindowAttributes(display(), root, &attributes);
    XSelectInput(display(), root, attributes.your_event_mask | mask);
  }

  bool watchingStacking_ = false;
  std::vector<WindowId> rootWatchers_;
  std::unordered_multimap<WindowId, WindowId> hoverWatchers_;
};

// XGetGeometry gives a position relative to the parent, which may be a window manager's frame, so
// the origin is translated to the root instead. Returns an empty rectangle when either request
// fails.
Rect ScreenRectOf(Display* display, Window window) {
  Window root = None, child = None;
  int x = 0, y = 0, rootX = 0, rootY = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth)) return {};
  if (!XTranslateCoordinates(display, window, root, 0, 0, &rootX, &rootY, &child)) return {};
  return Rect{rootX, rootY, rootX + static_cast<int>(w), rootY + static_cast<int>(h)};
}

// IsViewable requires the ancestors to be mapped as well: a mapped child of an unmapped parent
// doesn't count.
bool Viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Edits _NET_WM_STATE directly, for windows no window manager is looking after at that moment;
// mapped managed windows go through SendState. Each name is removed before it is added, so a
// repeated call leaves no duplicates.
void ChangeOwnState(Display* display, Window window, bool add, std::initializer_list<const char*> names) {
  auto atoms = Atoms(display, window, "_NET_WM_STATE");
  for (const char* name : names) {
    const Atom atom = Intern(display, name);
    atoms.erase(std::remove(atoms.begin(), atoms.end(), atom), atoms.end());
    if (add) atoms.push_back(atom);
  }
  SetAtoms(display, window, "_NET_WM_STATE", atoms);
}

// Writes the two values of the ICCCM's WM_STATE: the state and the icon window, here none. Window
// managers normally own this property, so Show writes it in cases where none has done so.
void SetWmState(Display* display, Window window, long state) {
  const Atom wmState = Intern(display, "WM_STATE");
  SetCardinals(display, window, "WM_STATE", {state, 0L}, wmState);
}

}  // namespace

// Opens the thread's connection if it has none. Null when it can't be opened or has been lost,
// which the functions below take as a reason to do nothing or return an empty result.
Display* ThreadDisplay() {
  GuiConnection* connection = GuiConnection::Current();
  return connection ? connection->display() : nullptr;
}

bool OnCallingThread(WindowId window) {
  const auto state = StateOf(window);
  return state && state->thread == std::this_thread::get_id();
}

// Registers on the calling thread's connection, so that thread's loop is the one that delivers the
// messages.
void WatchRootClientMessages(WindowId window) {
  GuiConnection* connection = GuiConnection::Current();
  if (connection) connection->WatchRoot(window);
}

// Call it on the tool window's own thread: enter and leave events reach the connection that made
// the tool, and NotifyHover searches that connection's list.
void WatchHover(WindowId tool, WindowId watcher) {
  GuiConnection* connection = GuiConnection::Current();
  if (connection) connection->WatchHover(tool, watcher);
}

void UnwatchHover(WindowId tool, WindowId watcher) {
  // Only a thread that watched has anything to end: no connection is made.
  if (auto& connection = GuiConnection::Slot()) connection->UnwatchHover(tool, watcher);
}

std::size_t HoverWatchCount() {
  const auto& connection = GuiConnection::Slot();
  return connection ? connection->HoverWatchCount() : 0;
}

std::string DisplayName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_displayName;
}

// Takes effect for connections opened afterwards. A thread that already has one keeps it until
// CloseThreadDisplay.
void SetDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_displayName = name;
}

// One handler serves the whole process. It runs on the thread whose connection was lost, before
// that thread's loop is told to quit.
void SetDisplayLostHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lostHandler = std::move(handler);
}

void CloseThreadDisplay() {
  auto& slot = GuiConnection::Slot();
  if (slot) {
    // The server hands this connection's ids to the next one: a window left
    // behind would take a newcomer's messages, block its id, or be destroyed
    // by its holder later over the newcomer. Its handler hears it is gone.
    std::vector<WindowId> left;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& [id, state] : g_states) {
        if (state.connection == slot->serial()) left.push_back(id);
      }
    }
    // Done after the lock is released, because the cleanup that Create registered takes g_mutex
    // itself. IsWindow is asked each time, since a handler may destroy other windows in the list.
    for (WindowId window : left) {
      if (!IsWindow(window)) continue;
      Send(window, Message{kMsgDestroy, 0, 0, nullptr});
      Destroy(window);
    }
    slot->Unwatch();
  }
  // Has to come last: the cleanup above uses ThreadDisplay, which would open a new connection if
  // the slot were already empty.
  slot.reset();
}

// Returns 0 when there is no connection, the server refuses the window or Adopt refuses the id.
// The window belongs to the calling thread, whose loop must run for its events to be handled.
WindowId Create(const WindowSpec& spec, WindowHandler* handler) {
  GuiConnection* connection = GuiConnection::Current();
  if (!connection) return 0;
  Display* display = connection->display();
  const int screen = DefaultScreen(display);
  Rect rect = spec.rect;
  // X refuses windows without width or height, so an empty rectangle becomes 100 by 100 at the
  // same corner.
  if (rect.Empty()) rect = Rect{rect.left, rect.top, rect.left + 100, rect.top + 100};

  XSetWindowAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  unsigned long mask = CWEventMask | CWBorderPixel;
  attributes.event_mask = kEventMask;
  // Must be given explicitly. The default copies the parent's border, which the server rejects
  // with BadMatch when the window's depth differs from the parent's.
  attributes.border_pixel = 0;
  int depth = DefaultDepth(display, screen);
  Visual* visual = DefaultVisual(display, screen);
  if (spec.style & kStyleLayered) {
    visual = connection->ArgbVisual(depth);
  }
  if (visual != DefaultVisual(display, screen)) {
    // A window whose visual differs from its parent's needs a colour map made for that visual;
    // inheriting the parent's would be a BadMatch.
    attributes.colormap = XCreateColormap(display, RootWindow(display, screen), visual, AllocNone);
    attributes.background_pixel = 0;
    mask |= CWColormap | CWBackPixel;
  } else {
    // A screen without an ARGB visual draws see-through windows opaque, in
    // its own colours (a fresh map of a colour-map visual would hold none).
    const std::uint32_t background = (spec.style & kStyleLayered) ? 0 : 0xF0F0F0;
    attributes.background_pixel = VisualPixels(visual, depth, connection->Cube()).Of(background);
    mask |= CWBackPixel;
  }
  // Popups with neither a caption nor an app-window style, menus and tips for instance, bypass the
  // window manager: it adds no frame and doesn't place or stack them.
  const bool unmanaged = (spec.style & kStylePopup) && !(spec.style & (kStyleCaption | kStyleAppWindow)) &&
                         !(spec.style & kStyleChild);
  if (unmanaged) {
    attributes.override_redirect = True;
    mask |= CWOverrideRedirect;
  }
  const Window parent =
      (spec.style & kStyleChild) && spec.parent ? static_cast<Window>(spec.parent) : RootWindow(display, screen);

  plat::XConnection::ErrorTrap trap(connection->connection());
  const Window window = XCreateWindow(display, parent, rect.left, rect.top, static_cast<unsigned>(rect.Width()),
                                      static_cast<unsigned>(rect.Height()), 0, depth, InputOutput, visual, mask,
                                      &attributes);
  // XCreateWindow returns an id before the server has looked at the request. Waiting for the
  // server here makes a refusal show up now, while nothing else depends on the window.
  if (trap.Sync() != 0 || window == None) return 0;

  // Name, class, size hints and the protocols the window answers.
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PPosition | PSize | USPosition;
  hints->x = rect.left;
  hints->y = rect.top;
  hints->width = static_cast<int>(rect.Width());
  hints->height = static_cast<int>(rect.Height());
  if (spec.minTrack.w > 0 || spec.minTrack.h > 0) {
    hints->flags |= PMinSize;
    hints->min_width = spec.minTrack.w;
    hints->min_height = spec.minTrack.h;
  }
  if ((spec.style & kStyleCaption) && !(spec.style & kStyleThickFrame)) {
    // A frame without a sizing border: one size, which window managers take
    // as neither resizable nor maximisable.
    hints->flags |= PMinSize | PMaxSize;
    hints->min_width = hints->max_width = hints->width;
    hints->min_height = hints->max_height = hints->height;
  }
  XWMHints* wmHints = XAllocWMHints();
  wmHints->flags = InputHint | StateHint;
  wmHints->input = True;
  wmHints->initial_state = NormalState;
  XClassHint* classHint = XAllocClassHint();
  // XClassHint takes writable strings, hence the copy. It must live until XSetWMProperties has
  // run; XFree below frees just the struct.
  std::string className = spec.className;
  classHint->res_name = className.data();
  classHint->res_class = className.data();
  XSetWMProperties(display, window, nullptr, nullptr, nullptr, 0, hints, wmHints, classHint);
  XFree(hints);
  XFree(wmHints);
  XFree(classHint);
  // The names as the title's own UTF-8 bytes, as SetTitle sets them: a
  // conversion through the locale drops a whole name for one character the
  // locale lacks.
  SetUtf8(display, window, "_NET_WM_NAME", spec.title);
  SetUtf8(display, window, "WM_NAME", spec.title);
  SetUtf8(display, window, "WM_ICON_NAME", spec.title);
  SetCardinals(display, window, "_NET_WM_PID", {static_cast<long>(getpid())});
  Atom protocols[] = {Intern(display, "WM_DELETE_WINDOW"), Intern(display, "_NET_WM_PING")};
  XSetWMProtocols(display, window, protocols, 2);
  if (spec.owner) XSetTransientForHint(display, window, static_cast<Window>(spec.owner));

  std::vector<Atom> states;
  if (spec.style & kStyleTopmost) states.push_back(Intern(display, "_NET_WM_STATE_ABOVE"));
  if (spec.style & kStyleToolWindow) {
    states.push_back(Intern(display, "_NET_WM_STATE_SKIP_TASKBAR"));
    SetAtoms(display, window, "_NET_WM_WINDOW_TYPE", {Intern(display, "_NET_WM_WINDOW_TYPE_UTILITY")});
  } else if (!(spec.style & kStyleChild)) {
    SetAtoms(display, window, "_NET_WM_WINDOW_TYPE",
             {Intern(display, spec.owner ? "_NET_WM_WINDOW_TYPE_DIALOG" : "_NET_WM_WINDOW_TYPE_NORMAL")});
  }
  // Set directly because the window isn't mapped yet: a window manager reads the property when the
  // window is first mapped.
  if (!states.empty()) SetAtoms(display, window, "_NET_WM_STATE", states);

  // The state is stored before the window is shown, since Handle drops events for windows it has
  // no state for.
  const WindowId id = window;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    WindowState state;
    state.style = spec.style;
    state.depth = depth;
    state.visual = visual;
    state.overrideRedirect = unmanaged;
    // A window manager keeps the windows it manages above; the others keep
    // themselves there.
    state.keepOnTop = (spec.style & kStyleTopmost) != 0 && (unmanaged || WindowManager(display) == None);
    state.thread = std::this_thread::get_id();
    state.connection = connection->serial();
    g_states[id] = state;
  }
  // The cleanup erases the state under the lock and makes its X requests after releasing it. After
  // a lost connection ThreadDisplay is null, and erasing the state is all that happens.
  const bool adopted = Adopt(id, handler, [id] {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_states.erase(id);
    }
    if (Display* d = ThreadDisplay()) {
      XDestroyWindow(d, static_cast<Window>(id));
      XFlush(d);
    }
  });
  if (!adopted) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_states.erase(id);
    }
    XDestroyWindow(display, window);
    return 0;
  }
  connection->Watch();
  if (spec.style & kStyleTopmost) connection->WatchStacking();
  if (spec.style & kStyleVisible) Show(id, ShowCmd::Show);
  XFlush(display);
  return id;
}

// With a window manager most changes are requests to it. Without one this writes WM_STATE and
// _NET_WM_STATE itself, so that IsMinimized and IsMaximized give answers either way.
void Show(WindowId id, ShowCmd cmd) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return;
  const Window window = static_cast<Window>(id);
  const bool managed = WindowManager(display) != None;
  switch (cmd) {
    case ShowCmd::Hide:
      if (managed) {
        // Besides unmapping, this sends the synthetic UnmapNotify the ICCCM asks for, which lets a
        // window manager also withdraw a window that is already iconic.
        XWithdrawWindow(display, window, DefaultScreen(display));
      } else {
        XUnmapWindow(display, window);
      }
      break;
    case ShowCmd::Show:
    case ShowCmd::ShowNoActivate:
      // A user time of 0 asks the window manager not to focus the window when it appears, so it
      // has to be set before the map.
      if (cmd == ShowCmd::ShowNoActivate) SetCardinals(display, window, "_NET_WM_USER_TIME", {0L});
      if (!managed) SetWmState(display, window, NormalState);
      XMapRaised(display, window);
      break;
    case ShowCmd::Minimize:
      if (managed && Viewable(display, window)) {
        XIconifyWindow(display, window, DefaultScreen(display));
      } else {
        // Without a window manager (or before the window was mapped) the
        // window records the state itself, as a window manager would.
        XUnmapWindow(display, window);
        SetWmState(display, window, IconicState);
        ChangeOwnState(display, window, true, {"_NET_WM_STATE_HIDDEN"});
      }
      break;
    case ShowCmd::Restore:
      if (managed) {
        if (IsMaximized(id)) {
          SendState(display, window, 0, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
        }
        XMapRaised(display, window);
        SendClientMessage(display, DefaultRootWindow(display), window, "_NET_ACTIVE_WINDOW", {2L, CurrentTime, 0L});
      } else {
        // Minimised is looked at first. A window maximised and then minimised thus comes back
        // maximised, and a second Restore returns it to its old rectangle.
        if (WmState(display, window) == IconicState) {
          SetWmState(display, window, NormalState);
          ChangeOwnState(display, window, false, {"_NET_WM_STATE_HIDDEN"});
        } else if (IsMaximized(id)) {
          std::optional<Rect> restore;
          UpdateState(id, [&](WindowState& s) {
            restore = s.restore;
            s.restore.reset();
          });
          if (restore) {
            XMoveResizeWindow(display, window, restore->left, restore->top, static_cast<unsigned>(restore->Width()),
                              static_cast<unsigned>(restore->Height()));
          }
          ChangeOwnState(display, window, false, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
        }
        XMapRaised(display, window);
      }
      break;
    case ShowCmd::Maximize:
      if (managed) {
        XMapRaised(display, window);
        SendState(display, window, 1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
      } else {
        // Maximising twice must not replace the saved rectangle with the full-screen one, or
        // Restore would have nothing smaller to go back to.
        if (!IsMaximized(id)) {
          const Rect before = ScreenRectOf(display, window);
          UpdateState(id, [&](WindowState& s) { s.restore = before; });
        }
        const Size screen = ScreenSize();
        XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(screen.w), static_cast<unsigned>(screen.h));
        ChangeOwnState(display, window, true, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
        SetWmState(display, window, NormalState);
        XMapRaised(display, window);
      }
      break;
  }
  XFlush(display);
}

// Moves first, then restacks, then shows or hides, so a window being shown is mapped with its new
// geometry. If both the show and hide flags are given, the window ends up hidden.
void Place(WindowId id, std::optional<Rect> rect, ZOrder order, unsigned flags) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return;
  const Window window = static_cast<Window>(id);
  if (rect) {
    // Sizes are raised to at least 1, because X rejects 0: a rectangle 0 wide and 30 high becomes
    // 1 by 30.
    XMoveResizeWindow(display, window, rect->left, rect->top, static_cast<unsigned>(std::max<int64_t>(1, rect->Width())),
                      static_cast<unsigned>(std::max<int64_t>(1, rect->Height())));
  }
  const bool managed = WindowManager(display) != None;
  switch (order) {
    case ZOrder::Keep:
      break;
    case ZOrder::Top:
      XRaiseWindow(display, window);
      break;
    case ZOrder::Bottom:
      XLowerWindow(display, window);
      break;
    case ZOrder::Topmost:
    case ZOrder::NoTopmost: {
      const bool on = order == ZOrder::Topmost;
      // A window manager expects requests for windows it has mapped, while for others the property
      // is edited directly.
      if (managed && Viewable(display, window)) {
        SendState(display, window, on ? 1 : 0, "_NET_WM_STATE_ABOVE");
      } else {
        ChangeOwnState(display, window, on, {"_NET_WM_STATE_ABOVE"});
      }
      // A window manager keeps its own windows above, so the flag is set where there is none or
      // where the window bypasses it.
      UpdateState(id, [&](WindowState& s) { s.keepOnTop = on && (!managed || s.overrideRedirect); });
      if (on) {
        if (GuiConnection* connection = GuiConnection::Current()) connection->WatchStacking();
        XRaiseWindow(display, window);
      }
      break;
    }
  }
  if (flags & kPlaceShowWindow) Show(id, flags & kPlaceNoActivate ? ShowCmd::ShowNoActivate : ShowCmd::Show);
  if (flags & kPlaceHideWindow) Show(id, ShowCmd::Hide);
  XFlush(display);
}

Rect WindowRect(WindowId id) {
  Display* display = ThreadDisplay();
  return display && id ? ScreenRectOf(display, static_cast<Window>(id)) : Rect{};
}

// An X window has no border area of its own here, as a window manager's frame is a separate
// window. The client area is therefore the whole window moved to the origin.
Rect ClientRect(WindowId id) {
  const Rect r = WindowRect(id);
  return Rect{0, 0, static_cast<int>(r.Width()), static_cast<int>(r.Height())};
}

void SetTitle(WindowId id, const std::string& utf8) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return;
  SetUtf8(display, static_cast<Window>(id), "_NET_WM_NAME", utf8);
  SetUtf8(display, static_cast<Window>(id), "WM_NAME", utf8);
  XFlush(display);
}

std::string Title(WindowId id) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return {};
  return plat::x11::Title(display, static_cast<Window>(id)).value_or(std::string());
}

// A parent of 0 puts the child back on the root window. The style recorded by Create is not
// changed, and key passing in Handle goes by that style.
void SetParent(WindowId child, WindowId parent) {
  Display* display = ThreadDisplay();
  if (!display || child == 0) return;
  XReparentWindow(display, static_cast<Window>(child), parent ? static_cast<Window>(parent) : DefaultRootWindow(display),
                  0, 0);
  XFlush(display);
}

// True means the request was accepted, not that the window has the focus already. An unmapped
// window can't take the input focus, so it is left to the window manager, or the call fails when
// there is none or the window is withdrawn.
bool Activate(WindowId id) {
  GuiConnection* connection = GuiConnection::Current();
  if (!connection || id == 0) return false;
  Display* display = connection->display();
  const Window window = static_cast<Window>(id);
  const bool managed = WindowManager(display) != None;
  if (!Viewable(display, window)) {
    // Being restored: the window manager maps it in its own time and
    // activates it on the request, which is all there is to do now.
    if (!managed || WmState(display, window) == WithdrawnState) return false;
    SendClientMessage(display, DefaultRootWindow(display), window, "_NET_ACTIVE_WINDOW", {2L, CurrentTime, 0L});
    XFlush(display);
    return true;
  }
  XRaiseWindow(display, window);
  if (managed) {
    SendClientMessage(display, DefaultRootWindow(display), window, "_NET_ACTIVE_WINDOW", {2L, CurrentTime, 0L});
  }
  // The window may be unmapped after the check above, and the server then answers XSetInputFocus
  // with an error. Waiting for that answer turns it into a false result.
  plat::XConnection::ErrorTrap trap(connection->connection());
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  return trap.Sync() == 0;
}

// Unlike Activate, neither raises the window nor asks the window manager. False if the server
// refuses, as it does for a window that isn't viewable.
bool SetFocus(WindowId id) {
  GuiConnection* connection = GuiConnection::Current();
  if (!connection || id == 0) return false;
  plat::XConnection::ErrorTrap trap(connection->connection());
  XSetInputFocus(connection->display(), static_cast<Window>(id), RevertToParent, CurrentTime);
  return trap.Sync() == 0;
}

bool IsMinimized(WindowId id) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return false;
  return WmState(display, static_cast<Window>(id)) == IconicState ||
         HasAtom(display, static_cast<Window>(id), "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
}

// Both directions are required: a window stretched only vertically or only horizontally is not
// maximised.
bool IsMaximized(WindowId id) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return false;
  return HasAtom(display, static_cast<Window>(id), "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT") &&
         HasAtom(display, static_cast<Window>(id), "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ");
}

bool IsTopmost(WindowId id) {
  Display* display = ThreadDisplay();
  return display && id && HasAtom(display, static_cast<Window>(id), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
}

bool IsVisible(WindowId id) {
  Display* display = ThreadDisplay();
  return display && id && Viewable(display, static_cast<Window>(id));
}

// Makes no X request, so it needs no connection and can be called from any thread. It applies from
// the next event Handle looks at.
void EnableWindow(WindowId id, bool enable) {
  UpdateState(id, [&](WindowState& s) { s.enabled = enable; });
}

bool IsWindowEnabled(WindowId id) {
  const auto state = StateOf(id);
  return state && state->enabled;
}

namespace {

void Present(WindowId id, const Image& image, std::optional<Point> windowPos, Size visible, Point srcOffset) {
  GuiConnection* connection = GuiConnection::Current();
  auto state = StateOf(id);
  if (!connection || !state) return;
  // Clips the visible size to what the picture holds past the offset: a picture 200 wide with
  // offset 150 and a visible width of 100 leaves 50. Negative offsets are refused below, before
  // any pixel is copied.
  const int w = std::max(0, std::min(visible.w, image.width - srcOffset.x));
  const int h = std::max(0, std::min(visible.h, image.height - srcOffset.y));
  if (w <= 0 || h <= 0 || srcOffset.x < 0 || srcOffset.y < 0) return;
  // A copy of the visible part, so the caller may change or free its picture while later Expose
  // events still repaint from this one.
  auto shown = std::make_shared<Image>(w, h);
  for (int y = 0; y < h; ++y) {
    std::copy_n(&image.pixels[static_cast<std::size_t>(y + srcOffset.y) * image.width + srcOffset.x], w,
                &shown->pixels[static_cast<std::size_t>(y) * w]);
  }
  if (!(state->style & kStyleLayered)) {
    // Windows that aren't layered are opaque, so LastPresented returns their pictures with full
    // alpha.
    for (auto& pixel : shown->pixels) pixel |= 0xFF000000;
  }
  // Set in the local snapshot, which Repaint reads below, and in the shared state, which later
  // Expose events read.
  state->presented = shown;
  UpdateState(id, [&](WindowState& s) { s.presented = shown; });
  Display* display = connection->display();
  if (windowPos) {
    // Comes before the painting, so the picture lands in a window that already has its size. Any
    // Expose the resize causes is answered from the stored picture.
    XMoveResizeWindow(display, static_cast<Window>(id), windowPos->x, windowPos->y, static_cast<unsigned>(w),
                      static_cast<unsigned>(h));
  }
  connection->Repaint(id, *state);
  XFlush(display);
}

}  // namespace

// Moves the window to windowPos and resizes it to the clipped picture, whereas PresentInPlace
// leaves its geometry alone.
void PresentArgb(WindowId id, const Image& image, Point windowPos, Size visible, Point srcOffset) {
  Present(id, image, windowPos, visible, srcOffset);
}

void PresentInPlace(WindowId id, const Image& image) {
  Present(id, image, std::nullopt, Size{image.width, image.height}, Point{});
}

std::shared_ptr<const Image> LastPresented(WindowId id) {
  const auto state = StateOf(id);
  return state ? state->presented : nullptr;
}

namespace {

// Replaces the window's shape of the given kind. Empty rectangles are skipped, and if none remain
// the shape itself becomes empty, which for ShapeInput means the pointer passes through the
// window.
void CombineShape(WindowId id, int kind, const Region& region) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return;
  std::vector<XRectangle> rects;
  for (const Rect& r : region) {
    if (r.Empty()) continue;
    rects.push_back(XRectangle{static_cast<short>(r.left), static_cast<short>(r.top),
                               static_cast<unsigned short>(r.Width()), static_cast<unsigned short>(r.Height())});
  }
  XShapeCombineRectangles(display, static_cast<Window>(id), kind, 0, 0, rects.data(), static_cast<int>(rects.size()),
                          ShapeSet, Unsorted);
  XFlush(display);
}

}  // namespace

void SetShape(WindowId id, const Region& region) {
  if (region.empty()) {
    if (Display* display = ThreadDisplay()) {
      // A mask of None removes the shape, so an empty region here means the full rectangle.
      // SetInputShape differs: an empty region there means no input at all.
      XShapeCombineMask(display, static_cast<Window>(id), ShapeBounding, 0, 0, None, ShapeSet);
      XFlush(display);
    }
    return;
  }
  CombineShape(id, ShapeBounding, region);
}

void SetInputShape(WindowId id, const Region& region) { CombineShape(id, ShapeInput, region); }

void ClearInputShape(WindowId id) {
  if (Display* display = ThreadDisplay()) {
    XShapeCombineMask(display, static_cast<Window>(id), ShapeInput, 0, 0, None, ShapeSet);
    XFlush(display);
  }
}

// Collects the pixels with nonzero alpha, even faint ones, as rectangles. Each row is cut into
// runs, and a run with the same edges as one directly above extends it. If rows 0 and 1 both have
// columns 1 and 2 set, row 0 adds {1, 0, 3, 1} and row 1 stretches it to {1, 0, 3, 2}.
Region OpaqueRegion(const Image& image) {
  Region region;
  for (int y = 0; y < image.height; ++y) {
    int x = 0;
    while (x < image.width) {
      while (x < image.width && (image.At(x, y) >> 24) == 0) ++x;
      const int start = x;
      while (x < image.width && (image.At(x, y) >> 24) != 0) ++x;
      if (x > start) {
        // Grows the rectangle of the row above when the run is the same.
        Rect run{start, y, x, y + 1};
        // Searched from the back, where the previous row's rectangles are. Those added for the
        // current row end at y + 1, so they can't match.
        auto same = std::find_if(region.rbegin(), region.rend(), [&](const Rect& r) {
          return r.bottom == y && r.left == run.left && r.right == run.right;
        });
        if (same != region.rend()) {
          same->bottom = y + 1;
        } else {
          region.push_back(run);
        }
      }
    }
  }
  return region;
}

int RunModal(WindowId dialog, WindowId owner) {
  // Disabled before the dialog can be seen, so no input reaches the owner
  // while the dialog is up.
  if (owner) EnableWindow(owner, false);
  Show(dialog, ShowCmd::Show);
  // Waits until the server has handled the map request, because Activate asks whether the dialog
  // is viewable.
  if (Display* display = ThreadDisplay()) XSync(display, False);
  Activate(dialog);
  // A nested loop that keeps handling this thread's windows until EndModal posts a quit with the
  // result.
  const int result = RunLoop();
  if (owner) {
    // Comes before Activate, so the owner accepts input by the time it gets the focus.
    EnableWindow(owner, true);
    Activate(owner);
  }
  return result;
}

void EndModal(WindowId dialog, int result) { PostQuitTo(dialog, result); }

bool CaptureMouse(WindowId id) {
  GuiConnection* connection = GuiConnection::Current();
  if (!connection || id == 0) return false;
  Display* display = connection->display();
  plat::XConnection::ErrorTrap trap(connection->connection());
  // With owner_events False, pointer events are reported to this window even when the pointer is
  // outside it. The grab is refused if the window isn't viewable or another client holds the
  // pointer, and the result is then false.
  const int status = XGrabPointer(display, static_cast<Window>(id), False,
                                  ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  return trap.Sync() == 0 && status == GrabSuccess;
}

void ReleaseMouse() {
  if (Display* display = ThreadDisplay()) {
    XUngrabPointer(display, CurrentTime);
    // Released once this returns: later input goes where the pointer is.
    XSync(display, False);
  }
}

Point CursorPos() {
  Display* display = ThreadDisplay();
  if (!display) return {};
  Window root = None, child = None;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
  return Point{rootX, rootY};
}

Size ScreenSize() {
  Display* display = ThreadDisplay();
  if (!display) return {};
  // From the server: Xlib's own figure keeps the size the connection opened
  // with until the thread takes RandR's events.
  Rect root;
  unsigned border = 0;
  if (Geometry(display, DefaultRootWindow(display), root, border)) {
    return Size{static_cast<int>(root.Width()), static_cast<int>(root.Height())};
  }
  return Size{DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
}

bool ScreenHasColourMap() {
  Display* display = ThreadDisplay();
  return display != nullptr && !HasColourMasks(DefaultVisual(display, DefaultScreen(display)));
}

// Prefers the desktop's Xft.dpi resource, where the 8 skips the name and its colon. A missing or
// unusable value falls through to the physical size: 1920 pixels over 508 mm give 1920 * 25.4 /
// 508 = 96. Without a display or a known width the answer is 96.
int Dpi() {
  Display* display = ThreadDisplay();
  if (!display) return 96;
  if (const char* resources = XResourceManagerString(display)) {
    const char* at = std::strstr(resources, "Xft.dpi:");
    if (at) {
      const double dpi = std::atof(at + 8);
      if (dpi > 0) return static_cast<int>(std::lround(dpi));
    }
  }
  const int mm = DisplayWidthMM(display, DefaultScreen(display));
  if (mm <= 0) return 96;
  return static_cast<int>(std::lround(DisplayWidth(display, DefaultScreen(display)) * 25.4 / mm));
}

}  // namespace plat::ui
