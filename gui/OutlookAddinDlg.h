#pragma once
// The prompt that offers the Outlook add-in ("Outlook Plugin Available"):
// Download opens the add-in's download address in the browser, Cancel (or
// Esc, or the close box) does not; either way the "Do not show this message
// again" box is stored as the user's choice. Showing it marks the prompt as
// shown for the rest of the process.
//
// Threads: runs modally on the calling GUI thread.

#include <string>

#include "platform/Dialog.h"

namespace sswtl {

class COutlookAddinDlg {
public:
    static constexpr int kDoNotShowAgainId = 1019;

    explicit COutlookAddinDlg(std::string downloadUrl);

    static plat::ui::DialogTemplate Template();
    // 1 after Download, 2 after Cancel; -1 when no dialog could be made.
    int DoModal(plat::ui::WindowId owner, long initParam = 0);

private:
    const std::string downloadUrl_;
};

}  // namespace sswtl
