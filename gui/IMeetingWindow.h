#pragma once
// What sswtl::Gui needs of the meeting window beyond the messages it posts
// to the window: answers about the web UI it hosts and its end. The window
// lives on the GUI thread.

#include <string>

#include "platform/WindowId.h"

namespace sswtl {

class IMeetingWindow {
public:
    virtual ~IMeetingWindow() = default;

    // The window; 0 when it could not be made or is gone. Any thread.
    virtual plat::ui::WindowId Window() const = 0;
    // Whether its web UI is loaded. Any thread.
    virtual bool IsFlashLoaded() const = 0;
    // The video control's window inside the web UI; 0 when there is none.
    // Any thread.
    virtual plat::ui::WindowId VideoControlWindow() const = 0;
    // What the next load of the web UI is given. Any thread.
    virtual void SetLaunchContext(const std::string& context) = 0;
    // GUI thread, after the loop: the window goes without ending another
    // loop; its open OK/Cancel dialogs end as Cancel and their threads are
    // joined before this returns.
    virtual void Teardown() = 0;
};

}  // namespace sswtl
