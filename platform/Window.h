#pragma once
// Real desktop windows: X11 windows bound to the calling thread's message
// queue (platform/MessageQueue.h). A window's WindowId is its X window id, so
// the same value addresses it in the queue, names it to the screen-sharing
// host and to X tools. Its handler gets the X events as messages on the
// window's thread, as well as whatever is posted or sent to it.
//
// Threads: each GUI thread owns one X connection, opened by its first Create
// and watched by its queue. The other operations may be called from any
// thread: they act on the server through the calling thread's connection
// (X window ids are server-wide). Operations on a window that is gone do
// nothing and answer "nothing"/false/empty; X errors about it are dropped.
// When the server goes away the GUI loop of each connection ends with
// kExitDisplayLost after the lost-display handler ran.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/MessageQueue.h"
#include "platform/Rect.h"

namespace plat::ui {

using Rect = plat::Rect;
using Point = plat::Point;

struct Size {
  int w = 0;
  int h = 0;
};

// Messages from the X server; positions in lparam are client coordinates,
// x in the low 16 bits, y in the next 16 (both signed). Mouse messages carry
// the pointer's screen position in wparam, packed the same way: where the
// pointer was when the event happened, whatever moved since.
constexpr std::uint32_t kMsgDestroy = 0x0002;
constexpr std::uint32_t kMsgSize = 0x0005;      // lparam: width | height << 16
constexpr std::uint32_t kMsgActivate = 0x0006;  // wparam: 1 on, 0 off
constexpr std::uint32_t kMsgPaint = 0x000F;
constexpr std::uint32_t kMsgKeyDown = 0x0100;  // wparam: the key (kKeyEscape, kKeyReturn or the keysym; Shift+Tab: XK_ISO_Left_Tab)
constexpr std::uint32_t kMsgMouseMove = 0x0200;
constexpr std::uint32_t kMsgLButtonDown = 0x0201;
constexpr std::uint32_t kMsgLButtonUp = 0x0202;
constexpr std::uint32_t kMsgRButtonDown = 0x0204;
constexpr std::uint32_t kMsgRButtonUp = 0x0205;
constexpr std::uint32_t kMsgMouseLeave = 0x02A3;
constexpr std::uintptr_t kKeyReturn = 0x0D;
constexpr std::uintptr_t kKeyEscape = 0x1B;

inline std::intptr_t PackPoint(int x, int y) {
  return static_cast<std::intptr_t>((static_cast<std::uint32_t>(y) & 0xFFFF) << 16 |
                                    (static_cast<std::uint32_t>(x) & 0xFFFF));
}
inline Point UnpackPoint(std::intptr_t lparam) {
  return Point{static_cast<std::int16_t>(lparam & 0xFFFF), static_cast<std::int16_t>((lparam >> 16) & 0xFFFF)};
}

// RunLoop's result when the X server went away.
constexpr int kExitDisplayLost = -2;

enum Style : unsigned {
  kStylePopup = 1u << 0,       // no frame; without Caption also unmanaged (menus, bars, tips)
  kStyleChild = 1u << 1,       // inside parent
  kStyleVisible = 1u << 2,     // shown at once
  kStyleToolWindow = 1u << 3,  // utility window, not in task lists
  kStyleTopmost = 1u << 4,     // above normal windows
  kStyleLayered = 1u << 5,     // 32-bit ARGB, content from PresentArgb
  kStyleAppWindow = 1u << 6,   // listed in task lists even when owned
  kStyleCaption = 1u << 7,
  kStyleThickFrame = 1u << 8,  // resizable; a Caption window without it keeps its size
};

struct WindowSpec {
  std::string className;  // WM_CLASS
  std::string title;      // UTF-8
  WindowId parent = 0;    // with kStyleChild
  WindowId owner = 0;     // a top-level window stays above its owner
  Rect rect;              // screen (or parent) coordinates; empty: 100 x 100 at 0,0
  unsigned style = 0;
  Size minTrack;          // the smallest size the user may give it; 0: none
};

// The display the next connection opens (":N"); empty: $DISPLAY.
void SetDisplayName(const std::string& name);
std::string DisplayName();
// Runs on the GUI thread whose connection broke, before its loop ends.
void SetDisplayLostHandler(std::function<void(const std::string& display)> handler);
// Closes the calling thread's connection. Its windows should be destroyed
// first; any left get kMsgDestroy and are destroyed here, since the server
// gives their ids to the next connection.
void CloseThreadDisplay();

// A new X window on the calling thread's queue, 0 when no display can be
// opened. The handler must outlive the window; Destroy removes both.
WindowId Create(const WindowSpec& spec, WindowHandler* handler);

enum class ShowCmd { Hide, Show, ShowNoActivate, Minimize, Restore, Maximize };
void Show(WindowId window, ShowCmd cmd);

enum class ZOrder { Keep, Top, Bottom, Topmost, NoTopmost };
enum PlaceFlags : unsigned { kPlaceNoActivate = 1, kPlaceShowWindow = 2, kPlaceHideWindow = 4 };
void Place(WindowId window, std::optional<Rect> rect, ZOrder order, unsigned flags = 0);

// Screen coordinates of the outer window; empty when gone.
Rect WindowRect(WindowId window);
// 0,0 to the window's size.
Rect ClientRect(WindowId window);
void SetTitle(WindowId window, const std::string& utf8);
std::string Title(WindowId window);
void SetParent(WindowId child, WindowId parent);
// Raises, asks the window manager to activate and focuses. False when the
// window is not shown, unless a window manager is bringing it back (then
// the request is made and the window manager does the rest).
bool Activate(WindowId window);
// Gives the keyboard to the window, also one another program made and that
// lies inside one of ours, while its top-level window has the focus; false
// when it can't have it (gone, not shown).
bool SetFocus(WindowId window);
bool IsMinimized(WindowId window);
bool IsMaximized(WindowId window);
bool IsTopmost(WindowId window);
bool IsVisible(WindowId window);
// A disabled window gets no input messages (a modal dialog's owner).
void EnableWindow(WindowId window, bool enable);
bool IsWindowEnabled(WindowId window);

// Shows a premultiplied ARGB picture as the window's content: the part of
// image from srcOffset of size visible, with the window moved to windowPos
// (screen coordinates) and sized to visible. A window without
// kStyleLayered loses the alpha.
void PresentArgb(WindowId window, const Image& image, Point windowPos, Size visible, Point srcOffset = {});
// The same without moving or resizing the window (the picture's top-left at
// the window's).
void PresentInPlace(WindowId window, const Image& image);
// What the window shows since its last PresentArgb; null before.
std::shared_ptr<const Image> LastPresented(WindowId window);

// Window shapes: the union of the rectangles in window coordinates. An empty
// list for SetShape gives the window back its whole rectangle; for
// SetInputShape it lets every click through.
using Region = std::vector<Rect>;
void SetShape(WindowId window, const Region& region);
void SetInputShape(WindowId window, const Region& region);
void ClearInputShape(WindowId window);
// The input region from the picture's alpha: clicks on fully transparent
// pixels go to what lies beneath.
Region OpaqueRegion(const Image& image);

// Runs a nested loop while dialog lives: its owner is disabled until the
// dialog ends it with EndModal; returns EndModal's result.
int RunModal(WindowId dialog, WindowId owner);
void EndModal(WindowId dialog, int result);

// Every pointer event goes to the window, in its coordinates (outside it
// too), until ReleaseMouse; false when the pointer is held elsewhere or the
// window is not shown.
bool CaptureMouse(WindowId window);
void ReleaseMouse();

Point CursorPos();
Size ScreenSize();
// The screen's pixels are entries of a colour map (8-bit PseudoColor, say):
// windows are drawn in a cube of 216 colours, see-through ones opaque.
bool ScreenHasColourMap();

struct Monitor {
  Rect rect;
  Rect work;  // what the window manager leaves free for windows (no panels)
  bool primary = false;
};
// The monitors from left to right, as the rest of the client numbers them;
// without RandR monitors the screen as one. Empty when no display can be
// reached.
std::vector<Monitor> Monitors();
// The monitor holding the point, else the one nearest to it.
Monitor MonitorAt(Point point);
// From Xft.dpi, else from the screen's size in millimetres; 96 when unknown.
int Dpi();

}  // namespace plat::ui
