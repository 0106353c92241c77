#pragma once
// What a shared window covers on the screen, and the subtraction of
// rectangles from lists of pieces. No state; called on the caller's thread
// (the capture task) with the window system it owns.

#include <string>
#include <vector>

#include "platform/Rect.h"
#include "platform/WindowSystem.h"
#include "vnc_server/RectPiece.h"

// r = the window's outer rectangle with right and bottom made inclusive,
// widened by every visible window of the same client stacked above it (its
// menus, tooltips, dialogs). Falls back to the plain outer rectangle when
// the stacking order can't be walked; false, with r all zero, when not even
// that is known. Error lines go to the log, or to *errors when given (for
// callers that hold a lock and log later).
bool GetWindowRectEx(plat::IWindowSystem& windows, plat::ui::WindowId window, plat::Rect& r,
                     std::vector<std::string>* errors = nullptr);

// Appends the top-level windows of the window's client (never the
// desktop); false when window is no window.
bool GetTreadWindows(plat::IWindowSystem& windows, plat::ui::WindowId window,
                     std::vector<plat::ui::WindowId>& out);

// Appends what the window really covers: its shape's rectangles moved to
// its position, or its outer rectangle with right and bottom made
// inclusive; nothing for a minimised window.
void GetWindowRegionRects(plat::IWindowSystem& windows, plat::ui::WindowId window,
                          RectPieceList& out);

// Cuts c out of p: the remainders (top, bottom, left, right, the non-empty
// ones) go to the front of the list, the last of them first. False, and
// nothing inserted, when they don't meet.
bool SplitPiece(const RectPiece& p, const plat::Rect& c, RectPieceList& list);

// Cuts c out of every piece that counts; the remainders are not cut again
// by the same pass.
void SubtractFromPieces(const plat::Rect& c, RectPieceList& list);
