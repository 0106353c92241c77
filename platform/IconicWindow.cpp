/*
 * Shows a window minimised, through the ordinary minimise call when it is already viewable or no
 * window manager runs, and otherwise by setting its initial state before mapping it, as window
 * managers read that hint at the map request.
 */
#include "platform/IconicWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/Window.h"
#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {

void ShowIconic(WindowId id) {
  Display* display = ThreadDisplay();
  if (!display || id == 0) return;
  const Window window = static_cast<Window>(id);
  const bool managed = x11::WindowManager(display) != None;
  XWindowAttributes attributes;
  if (managed && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    Show(id, ShowCmd::Minimize);
    return;
  }
  if (!managed) {
    Show(id, ShowCmd::Minimize);
    return;
  }
  XWMHints* hints = XGetWMHints(display, window);
  // Existing hints are kept, and only the state is changed.
  XWMHints fresh{};
  XWMHints* use = hints ? hints : &fresh;
  use->flags |= StateHint;
  use->initial_state = IconicState;
  XSetWMHints(display, window, use);
  if (hints) XFree(hints);
  XMapWindow(display, window);
  XFlush(display);
}

}  // namespace plat::ui
