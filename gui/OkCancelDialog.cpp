/*
 * Runs one modal dialog that other threads can end. DoModal builds the window from the fixed
 * template with this object as its handler, and OnInit puts in the real texts and publishes the
 * window id for Cancel and Window. Only window_ and cancelled_ change after construction, and both
 * are touched under mutex_.
 */
#include "gui/OkCancelDialog.h"

#include <exception>

#include "log/Log.h"

namespace sswtl {

COKCancelDialog::COKCancelDialog(std::string title, std::string message, std::string okCaption,
                                 std::string cancelCaption, std::function<void()> okAction)
    : title_(std::move(title)),
      message_(std::move(message)),
      okCaption_(std::move(okCaption)),
      cancelCaption_(std::move(cancelCaption)),
      okAction_(std::move(okAction)) {}

plat::ui::DialogTemplate COKCancelDialog::Template() {
    using plat::ui::ControlKind;
    plat::ui::DialogTemplate t;
    t.size = plat::ui::Size{262, 86};
    // A Rect takes edges, so width and height are added to the corner: OK spans 149 to 199 across
    // and 65 to 79 down.
    t.controls = {
        {ControlKind::DefPushButton, plat::ui::kIdOk, plat::Rect{149, 65, 149 + 50, 65 + 14}, "OK"},
        {ControlKind::PushButton, plat::ui::kIdCancel, plat::Rect{205, 65, 205 + 50, 65 + 14}, "Cancel"},
        {ControlKind::Static, kIdMessage, plat::Rect{7, 7, 7 + 248, 7 + 47}, ""},
    };
    return t;
}

int COKCancelDialog::DoModal(plat::ui::WindowId owner) {
    const int result = plat::ui::DoModal(Template(), *this, owner);
    {
        // With the id cleared, a later Cancel posts nothing to a window that has ended.
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = 0;
    }
    // The window is gone by now, so whatever the action opens comes after it.
    if (result == plat::ui::kIdOk && okAction_) {
        try {
            okAction_();
        } catch (const std::exception& e) {
            LogError("COKCancelDialog: the OK action failed: %s", e.what());
        } catch (...) {
            LogError("COKCancelDialog: the OK action failed");
        }
    }
    return result;
}

void COKCancelDialog::OnInit(plat::ui::Dialog& dialog) {
    dialog.SetTitle(title_);
    dialog.SetText(kIdMessage, message_);
    dialog.SetText(plat::ui::kIdOk, okCaption_);
    dialog.SetText(plat::ui::kIdCancel, cancelCaption_);
    bool cancelled = false;
    {
        // Publishing the window and reading cancelled_ under one lock leaves no gap: a Cancel that
        // ran earlier is seen here, and one that runs later finds the window and posts to it.
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = dialog.window();
        cancelled = cancelled_;
    }
    if (cancelled) dialog.End(plat::ui::kIdCancel);
}

void COKCancelDialog::Cancel() {
    plat::ui::WindowId window = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is not reset, so a later DoModal of this object ends as Cancel too.
        cancelled_ = true;
        window = window_;
    }
    // The dialog takes a close request as Cancel.
    if (window) {
        plat::ui::Message close;
        close.id = plat::ui::kMsgClose;
        plat::ui::Post(window, std::move(close));
    }
}

plat::ui::WindowId COKCancelDialog::Window() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
}

}  // namespace sswtl
