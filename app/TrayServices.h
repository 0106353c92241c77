#pragma once
// What the tray GUI uses of the application core: the program version, the
// window test of the share menu and the Lync integration. Main thread, at
// start-up.

#include "gui/TrayGui.h"

TrayServices MakeTrayServices();
