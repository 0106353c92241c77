#pragma once
// Non-rectangular windows: outlines stored as region data (a 32-byte header
// and the rectangles, little-endian, as the resource files carry them)
// become X shapes; borderless managed windows; and moving a window while
// the left button is held over it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Window.h"

namespace plat::ui {

// The rectangles of region data; nothing when the header is not a
// rectangle list of its own size or the rectangles run past the data.
std::optional<Region> RegionFromData(const std::uint8_t* data, std::size_t size);
// The region data of the rectangles (bounds computed).
std::vector<std::uint8_t> RegionToData(const Region& region);

// The window's bounding shape as the server holds it: its whole rectangle
// when it has no shape of its own; empty when the window is gone.
Region WindowShape(WindowId window);

// Asks the window manager for no frame and no title bar; call before the
// window is shown.
void SetUndecorated(WindowId window);

// Lets the user drag the window with the left button that is down now:
// the window manager moves it when there is one that manages the window
// (true); otherwise (false) the caller moves it itself.
bool BeginMoveDrag(WindowId window, Point screenPos);

}  // namespace plat::ui
