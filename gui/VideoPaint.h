#pragma once
// What the plain video windows share: a face of one colour, and forgetting
// the window once the layer has destroyed it. GUI thread only.

#include <cstdint>
#include <optional>

#include "platform/Window.h"

namespace sswtl {

// Fills the window's client area with one opaque colour.
void FillClientArea(plat::ui::WindowId window, std::uint32_t argb);

// Paint and size fill the client area (argb 0: nothing is painted, as for
// the video control, which the video covers); destroy sets window to 0.
// Nothing for other messages.
std::optional<std::intptr_t> HandlePlainWindowMessage(plat::ui::WindowId& window, const plat::ui::Message& message,
                                                      std::uint32_t argb);

}  // namespace sswtl
