#pragma once
// Small X requests that the X11 layers and their tests make again and
// again. Each is one round trip and fails (false, or nothing) when the
// window is gone or the connection is broken.

#include <cstdint>
#include <vector>

#include "platform/Rect.h"

struct _XDisplay;

namespace plat::x11 {

// Up to `most` 32-bit items of a property of that type (an atom); nothing
// when it is missing or of another type or format.
std::vector<unsigned long> Property32(_XDisplay* display, std::uint64_t window, unsigned long property,
                                      unsigned long type, long most);

// The window's place in its parent and its size, border excluded, and its
// border width.
bool Geometry(_XDisplay* display, std::uint64_t window, Rect& place, unsigned& border);

// The pointer in root-window pixels of the default screen; false when it
// is on another screen of the display.
bool RootPointer(_XDisplay* display, Point& out);

}  // namespace plat::x11
