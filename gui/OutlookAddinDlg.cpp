/*
 * Shows the add-in offer and carries out the answer. DoModal runs the template with a Handler that
 * lives only for that call; the Handler marks the prompt as shown when the dialog opens, and a
 * closing button opens the address if wanted, stores the check box and then ends the dialog.
 */
#include "gui/OutlookAddinDlg.h"

#include "app/EnvironmentFunctions.h"
#include "gui/OutlookAddin.h"

namespace sswtl {

namespace {

using plat::ui::ControlKind;
using plat::ui::DialogControl;
using plat::ui::Rect;

// Keeps only a reference to the address, so the dialog object that owns the string must outlive
// it.
class Handler : public plat::ui::DialogHandler {
public:
    explicit Handler(const std::string& url) : url_(url) {}

    void OnInit(plat::ui::Dialog&) override { MarkOutlookAddinPromptShown(); }

    bool OnCommand(plat::ui::Dialog& dialog, int id) override {
        // Other commands, such as one from the check box, are reported as not handled and leave
        // the dialog open.
        if (id != plat::ui::kIdOk && id != plat::ui::kIdCancel) return false;
        // The opener's outcome is not the user's business: the dialog
        // closes as after a successful start.
        if (id == plat::ui::kIdOk) open_url_in_ie(dialog.window(), url_);
        // The box means "do not show" while the parameter means "prompt wanted", hence the
        // negation: a ticked box passes false.
        SetOutlookAddinPromptFlag(!dialog.Checked(COutlookAddinDlg::kDoNotShowAgainId));
        dialog.End(id);
        return true;
    }

private:
    const std::string& url_;
};

}  // namespace

COutlookAddinDlg::COutlookAddinDlg(std::string downloadUrl) : downloadUrl_(std::move(downloadUrl)) {}

plat::ui::DialogTemplate COutlookAddinDlg::Template() {
    plat::ui::DialogTemplate tmpl;
    tmpl.title = "Outlook Plugin Available";
    tmpl.size = {342, 79};
    tmpl.controls = {
        DialogControl{ControlKind::Static, -1, Rect{8, 7, 8 + 327, 7 + 24},
                      "A plugin for Microsoft Outlook is available that allows you to schedule Norv meetings inside "
                      "Outlook.\r\nWould you like to download the plugin now?"},
        DialogControl{ControlKind::CheckBox, kDoNotShowAgainId, Rect{7, 33, 7 + 118, 33 + 10},
                      "Do not show this message again"},
        DialogControl{ControlKind::DefPushButton, plat::ui::kIdOk, Rect{118, 58, 118 + 50, 58 + 14}, "Download"},
        DialogControl{ControlKind::PushButton, plat::ui::kIdCancel, Rect{174, 58, 174 + 50, 58 + 14}, "Cancel"},
    };
    return tmpl;
}

int COutlookAddinDlg::DoModal(plat::ui::WindowId owner, long) {
    Handler handler(downloadUrl_);
    return plat::ui::DoModal(Template(), handler, owner);
}

}  // namespace sswtl
