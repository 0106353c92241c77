/*
 * Runs a bare meeting window: it is created hidden, maximized on request, and ends the GUI loop
 * when it is closed or destroyed. Messages arrive in OnMessage, which passes closing to
 * CloseWindow and finished dialogs to the dialog list. The launch context has its own mutex, while
 * the window id is atomic so other threads can read it.
 */
#include "gui/PlainMeetingWindow.h"

#include "gui/GuiMessages.h"
#include "gui/OkCancelDialog.h"
#include "gui/ZederidWnd.h"
#include "log/Log.h"
#include "platform/Window.h"

namespace sswtl {

std::shared_ptr<PlainMeetingWindow> PlainMeetingWindow::Create() {
    std::shared_ptr<PlainMeetingWindow> meeting(new PlainMeetingWindow());
    // The window gets a plain pointer to this object as its handler, so it must not outlive the
    // object; the destructor's Teardown sees to that.
    const plat::ui::WindowId window = plat::ui::Create(ZederidWnd::MeetingWindowSpec(), meeting.get());
    if (!window) return nullptr;
    meeting->window_ = window;
    // Dialogs need an owner window, so the list learns it before any caller can open one.
    meeting->dialogs_.SetOwner(window);
    return meeting;
}

PlainMeetingWindow::~PlainMeetingWindow() { Teardown(); }

void PlainMeetingWindow::SetLaunchContext(const std::string& context) {
    std::lock_guard<std::mutex> lock(contextMutex_);
    launchContext_ = context;
}

std::string PlainMeetingWindow::LaunchContext() const {
    std::lock_guard<std::mutex> lock(contextMutex_);
    return launchContext_;
}

void PlainMeetingWindow::Teardown() {
    // Teardown asks for no quit itself, unlike a close by the user. It can run again, as it does
    // when the destructor follows an explicit call.
    CloseWindow(false);
    dialogs_.CloseAll();
}

std::int32_t PlainMeetingWindow::OpenOkCancelDialog(std::shared_ptr<COKCancelDialog> dialog) {
    return dialogs_.Open(std::move(dialog));
}

void PlainMeetingWindow::CloseWindow(bool endLoop) {
    // The exchange takes the id and clears it in one step, so a repeated or nested call sees 0 and
    // neither destroys nor quits again.
    const plat::ui::WindowId window = window_.exchange(0);
    if (!window) return;
    plat::ui::Destroy(window);
    if (endLoop) plat::ui::PostQuit(0);
}

std::optional<std::intptr_t> PlainMeetingWindow::OnMessage(plat::ui::WindowId, plat::ui::Message& m) {
    switch (m.id) {
        case meeting::kShow:
            LogInfo("Showing main Flash window");
            plat::ui::Show(window_, plat::ui::ShowCmd::Maximize);
            return 0;
        case meeting::kCloseForGood:
        case plat::ui::kMsgClose:
            // Nothing here can warn before closing yet.
            CloseWindow(true);
            return 0;
        case plat::ui::kMsgDestroy:
            // Destroyed from outside: the meeting is over all the same.
            window_ = 0;
            plat::ui::PostQuit(0);
            return 0;
        case meeting::kIsVideoDocked:
            return 1;
        case meeting::kOkCancelClosed:
            dialogs_.OnOkCancelClosed(m.wparam);
            return 0;
        default:
            // The other requests need the web UI; what travels with them
            // goes with the message.
            if (m.id > plat::ui::kMsgUser && m.id <= meeting::kOkCancelClosed) return 0;
            return std::nullopt;
    }
}

}  // namespace sswtl
