#pragma once
// The window the user works in: the window manager's _NET_ACTIVE_WINDOW,
// else the X input focus. 0 when there is none or no display. Any thread.

#include "platform/WindowId.h"

namespace plat::ui {

WindowId ActiveWindow();

}  // namespace plat::ui
