/*
 * Tries a root window property first and the X server's focus second, holding no state between
 * calls.
 */
#include "platform/ActiveWindow.h"

#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {

WindowId ActiveWindow() {
  Display* display = ThreadDisplay();
  if (!display) return 0;
  if (plat::x11::WindowManager(display) != None) {
    const auto active = plat::x11::Windows(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    // An entry of 0 is returned too, without trying the focus.
    if (!active.empty()) return active[0];
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // PointerRoot is a focus mode, not a window.
  return focus == None || focus == PointerRoot ? 0 : focus;
}

}  // namespace plat::ui
