#pragma once
// A modal OK/Cancel dialog: a title, a message, two button captions of the
// caller's choosing and an action that runs when the user presses OK. It is
// meant to run on a thread of its own (which then opens its own X
// connection), so that the GUI thread keeps serving its owner meanwhile.
//
// Threads: DoModal on the dialog's thread; Cancel and Window from any.

#include <functional>
#include <mutex>
#include <string>

#include "platform/Dialog.h"

namespace sswtl {

class COKCancelDialog : private plat::ui::DialogHandler {
public:
    // The dialog template's number; its controls' ids.
    static constexpr int IDD = 321;
    static constexpr int kIdMessage = 1002;

    COKCancelDialog(std::string title, std::string message, std::string okCaption, std::string cancelCaption,
                    std::function<void()> okAction);

    // Shows the dialog over owner (disabled meanwhile) until OK, Cancel, Esc
    // or the close box ends it. After OK, once the window has gone, the OK
    // action runs here. The end code: plat::ui::kIdOk, kIdCancel, or -1
    // when no window could be made.
    int DoModal(plat::ui::WindowId owner);
    // Ends the dialog as Cancel; when it is not shown yet, it ends so as soon
    // as it is. The action does not run.
    void Cancel();
    // The dialog's window while it is shown, else 0.
    plat::ui::WindowId Window() const;

    // Template 321: 262 x 86 dialog units, the message at 7,7 (248 x 47),
    // OK (default) at 149,65 and Cancel at 205,65 (50 x 14 each).
    static plat::ui::DialogTemplate Template();

private:
    void OnInit(plat::ui::Dialog& dialog) override;

    const std::string title_;
    const std::string message_;
    const std::string okCaption_;
    const std::string cancelCaption_;
    const std::function<void()> okAction_;

    mutable std::mutex mutex_;  // guards the two below
    plat::ui::WindowId window_ = 0;
    bool cancelled_ = false;
};

}  // namespace sswtl
