/*
 * Works out the screen area a window takes up together with its client's windows stacked above it,
 * and cuts rectangles out of lists of pieces. GetWindowRectEx gathers the client's windows through
 * GetTreadWindows, then walks the stacking order down from the top and unites the pieces
 * GetWindowRegionRects gives for each match. SubtractFromPieces runs SplitPiece on each piece not
 * yet cut and marks those that were hit; a marked piece stays in the list beside its remainders.
 */
#include "vnc_server/WindowRects.h"

#include <algorithm>

#include "log/LogFunctions.h"

using plat::Rect;
using plat::ui::WindowId;

namespace {

void Error(std::vector<std::string>* errors, const std::string& text) {
  if (errors != nullptr) {
    errors->push_back(text);
  } else {
    LogError("%s", text.c_str());
  }
}

// An edge pair of 0 and 100 becomes 0 and 99, so both edges name pixels that belong to the window.
Rect Inclusive(Rect r) {
  --r.right;
  --r.bottom;
  return r;
}

// Walks the windows above `window` from the top; false when the stacking
// order changed under the walk (a window vanished).
bool WidenByWindowsAbove(plat::IWindowSystem& windows, WindowId window,
                         const std::vector<WindowId>& own, Rect& r, int& error) {
  WindowId w = windows.TopSibling(window);
  while (w != window) {
    if (w == 0) {
      // The window itself is no longer in the stacking order.
      error = -1;
      return false;
    }
    // Fetched before w's rectangles are queried. A zero without an error is no failure here; the
    // next round meets it as w == 0 and reports -1.
    const WindowId next = windows.Lower(w, error);
    if (next == 0 && error != 0) return false;
    // Membership first: it costs no request to the server.
    if (std::find(own.begin(), own.end(), w) != own.end() && windows.IsWindow(w) &&
        windows.IsVisible(w)) {
      RectPieceList pieces;
      GetWindowRegionRects(windows, w, pieces);
      for (const auto& piece : pieces) plat::UnionRect(r, r, piece.rect);
    }
    w = next;
  }
  return true;
}

}  // namespace

bool GetWindowRectEx(plat::IWindowSystem& windows, WindowId window, Rect& r,
                     std::vector<std::string>* errors) {
  Rect outer;
  windows.GetWindowRect(window, outer);
  r = Inclusive(outer);
  std::vector<WindowId> own;
  // Not fatal: with an empty list the walk widens nothing but still checks that the window is in
  // the stacking order.
  if (!GetTreadWindows(windows, window, own)) Error(errors, "GetTreadWindows failed");
  int error = 0;
  if (WidenByWindowsAbove(windows, window, own, r, error)) return true;
  Error(errors, "z-order search failed: window has been destroyed (" + std::to_string(error) + ")");
  // Overwrites r, which a broken-off walk may have widened by some of the windows already.
  if (windows.GetWindowRect(window, r)) return true;
  Error(errors, "GetWindowRectEx: GetWindowRect failed in catch handler");
  r = Rect{};
  return false;
}

bool GetTreadWindows(plat::IWindowSystem& windows, WindowId window, std::vector<WindowId>& out) {
  if (!windows.IsWindow(window)) return false;
  const plat::ThreadId thread = windows.WindowThread(window);
  if (thread == 0) return true;
  const WindowId desktop = windows.DesktopWindow();
  for (WindowId w : windows.ThreadWindows(thread)) {
    if (w != desktop) out.push_back(w);
  }
  return true;
}

void GetWindowRegionRects(plat::IWindowSystem& windows, WindowId window, RectPieceList& out) {
  if (windows.IsIconic(window)) return;
  std::vector<Rect> region;
  const int count = windows.GetRegionRects(window, region);
  Rect outer;
  if (!windows.GetWindowRect(window, outer)) return;
  // A negative count stands for a window without a shape of its own, so the whole outer rectangle
  // counts.
  if (count < 0) {
    out.push_back(RectPiece{Inclusive(outer), 0, 0});
    return;
  }
  // Shape rectangles are relative to the window: 10 to 20 in a window whose left is 300 becomes
  // 310 to 320.
  for (const auto& rect : region) {
    out.push_back(RectPiece{Rect{rect.left + outer.left, rect.top + outer.top,
                                 rect.right + outer.left, rect.bottom + outer.top},
                            0, 0});
  }
}

// With p at (0,0,100,100) and c at (40,30,60,200), m is (40,30,60,100). The remainders are top
// (0,0,100,30), left (0,30,40,100) and right (60,30,100,100). Left and right span only m's height,
// so they never overlap the top and bottom bands. As p may be an element of list, push_front must
// leave references to elements valid.
bool SplitPiece(const RectPiece& p, const Rect& c, RectPieceList& list) {
  Rect m;
  if (!plat::IntersectRect(m, p.rect, c)) return false;
  const Rect& a = p.rect;
  const Rect remainders[] = {
      {a.left, a.top, a.right, c.top},         // top
      {a.left, c.bottom, a.right, a.bottom},   // bottom
      {a.left, m.top, c.left, m.bottom},       // left
      {c.right, m.top, a.right, m.bottom},     // right
  };
  // Where c reaches past an edge of p, the remainder on that side would be inverted, as the bottom
  // from 200 to 100 in the example, and is left out.
  const bool wanted[] = {a.top < c.top, c.bottom < a.bottom, a.left < c.left, c.right < a.right};
  for (int i = 0; i < 4; ++i) {
    if (wanted[i] && !remainders[i].Empty()) list.push_front(RectPiece{remainders[i], 0, p.own});
  }
  return true;
}

void SubtractFromPieces(const Rect& c, RectPieceList& list) {
  // Remainders go to the front, so walking on from the current piece never
  // meets them.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->cut == 0) it->cut = SplitPiece(*it, c, list) ? 1 : 0;
  }
}
