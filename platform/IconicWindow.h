#pragma once
// Showing a window minimised from the start: under a window manager it is
// mapped with the iconic initial state, so it gets its task-list entry
// without ever showing; a window already shown is iconified. Without a
// window manager it is left unmapped and marked iconic. Any thread.

#include "platform/WindowId.h"

namespace plat::ui {

void ShowIconic(WindowId window);

}  // namespace plat::ui
