#pragma once
// What the tray GUI uses of the application core: the program version, the
// versions the web page reported, the window test of the share menu, the Lync integration and, given the
// controller, the web UI's notification dialogs. Main thread, at start-up.

#include <memory>

#include "gui/TrayGui.h"

class IGuiController;

TrayServices MakeTrayServices(std::shared_ptr<IGuiController> controller = nullptr);
