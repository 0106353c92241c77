#pragma once
// What sswtl::Gui needs of the screen-sharing control bar beyond the
// messages it posts to the bar's window. The bar lives on the GUI thread and
// its widget kit has no locks: Gui calls these only on the GUI thread.

#include "platform/WindowId.h"

namespace sswtl {

class IControlBar {
public:
    virtual ~IControlBar() = default;

    // The bar's window; 0 when it could not be made or is gone.
    virtual plat::ui::WindowId Window() const = 0;
    // A popup over the bar holds it in view until released.
    virtual void HoldVisible() = 0;
    virtual void ReleaseVisible() = 0;
    // Shows or takes away the first-run balloon under the bar.
    virtual void SetExpanded(bool expanded) = 0;
    virtual void DestroyWindow() = 0;
};

}  // namespace sswtl
