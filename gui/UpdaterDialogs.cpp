/*
 * Shows the updater's progress and Flash-failure dialogs and ties them to the worker's messages.
 * HandleUpdaterMessage picks the dialog from the message id, and the run functions keep the
 * handler on their own stack, so it lives for just one modal loop. The progress handler also owns
 * a second window: opening the dialog reports that window to the updater, and progress messages
 * arriving there become calls on the dialog. Cancelling goes the other way, through Updater::Stop.
 * The Flash-failure handler needs no updater, only the address to open.
 */
#include "gui/UpdaterDialogs.h"

#include "app/EnvironmentFunctions.h"
#include "gui/GuiMessages.h"
#include "gui/Updater.h"
#include "log/Log.h"

namespace sswtl {
namespace {

using plat::ui::ControlKind;
using plat::ui::DialogControl;
using plat::ui::Rect;

// Receives the worker's progress and close messages on the GUI thread and
// passes them to the dialog while it runs.
class ProgressDialog : public plat::ui::DialogHandler, public plat::ui::WindowHandler {
public:
    // The window exists before the dialog does, so OnInit already has an id to hand to the
    // updater.
    explicit ProgressDialog(Updater* updater) : updater_(updater), window_(plat::ui::Create(this)) {}
    ~ProgressDialog() override {
        // Reported before the window is destroyed, so the updater hears of the close while the id
        // still names a window.
        if (updater_) updater_->OnProgressWindowClosed(window_);
        plat::ui::Destroy(window_);
    }

    void OnInit(plat::ui::Dialog& dialog) override {
        // Set before the updater is told: the report lets the worker go on, and its messages need
        // a dialog to act on.
        dialog_ = &dialog;
        if (updater_) updater_->OnProgressWindowOpened(window_);
    }

    bool OnCommand(plat::ui::Dialog& dialog, int id) override {
        if (id != plat::ui::kIdOk && id != plat::ui::kIdCancel) return false;
        // Stops the updater first, then ends the loop; without an updater the dialog just closes.
        if (updater_) updater_->Stop();
        dialog.End(id);
        return true;
    }

    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
        // Null until OnInit and again after Ended; a message outside that span is left unhandled.
        if (!dialog_) return std::nullopt;
        if (m.id == progress::kSetPosition) {
            dialog_->SetProgress(kProgressBarId, static_cast<int>(m.wparam));
            return 0;
        }
        if (m.id == progress::kClose) {
            // Only the low 16 bits are the end code: a wparam of 0x10002 ends the dialog with 2.
            dialog_->End(static_cast<int>(m.wparam & 0xFFFF));
            return 0;
        }
        return std::nullopt;
    }

    // After the modal loop: the dialog is gone, later messages do nothing.
    void Ended() { dialog_ = nullptr; }

private:
    Updater* const updater_;
    const plat::ui::WindowId window_;
    // Borrowed from the modal loop, never owned; valid from OnInit until the loop returns.
    plat::ui::Dialog* dialog_ = nullptr;
};

class FlashFailureDialog : public plat::ui::DialogHandler {
public:
    explicit FlashFailureDialog(std::string downloadPage) : downloadPage_(std::move(downloadPage)) {}

    bool OnCommand(plat::ui::Dialog& dialog, int id) override {
        if (id == kInstallManuallyId) {
            // A failure to open the page is only logged; the dialog still ends and the client
            // still quits.
            if (!open_url_in_ie(dialog.window(), downloadPage_)) {
                LogError("IDC_BUTTON_INSTALL_MANUALLY: could not open %s", downloadPage_.c_str());
            }
        } else if (id != plat::ui::kIdOk && id != plat::ui::kIdCancel && id != kExitId) {
            return false;
        }
        dialog.End(id);
        // Without a player the client can't run.
        plat::ui::PostQuit(0);
        return true;
    }

private:
    const std::string downloadPage_;
};

}  // namespace

plat::ui::DialogTemplate ProgressDialogTemplate() {
    plat::ui::DialogTemplate tmpl;
    tmpl.title = "Norv Zederid";
    tmpl.size = {303, 105};
    // Each Rect gives left, top, right and bottom. The bar is 289 wide and 14 high, so it ends at
    // 296 and leaves the same margin of 7 on the right of the 303 as on the left.
    tmpl.controls = {
        DialogControl{ControlKind::Static, -1, Rect{124, 14, 190, 26}, "Upgrading Norv"},
        DialogControl{ControlKind::Static, -1, Rect{7, 40, 150, 52}, "Please wait ..."},
        DialogControl{ControlKind::ProgressBar, kProgressBarId, Rect{7, 58, 7 + 289, 58 + 14}, ""},
        DialogControl{ControlKind::DefPushButton, plat::ui::kIdCancel, Rect{126, 82, 176, 96}, "Cancel"},
    };
    return tmpl;
}

plat::ui::DialogTemplate FlashFailureDialogTemplate(const std::string& downloadPage) {
    plat::ui::DialogTemplate tmpl;
    tmpl.title = "Adobe Flash Player Installation Failed";
    tmpl.size = {275, 89};
    tmpl.controls = {
        DialogControl{ControlKind::Static, -1, Rect{7, 7, 268, 38},
                      "Installation of Adobe Flash Player has failed. You can try installing Flash Player manually "
                      "by loading this address in your Internet Explorer:"},
        DialogControl{ControlKind::Static, -1, Rect{7, 42, 268, 54}, downloadPage},
        DialogControl{ControlKind::PushButton, kInstallManuallyId, Rect{74, 66, 144, 80}, "Install Manually"},
        DialogControl{ControlKind::DefPushButton, kExitId, Rect{152, 66, 202, 80}, "Exit"},
    };
    return tmpl;
}

int RunProgressDialog(plat::ui::WindowId owner, Updater* updater) {
    ProgressDialog handler(updater);
    const int result = plat::ui::DoModal(ProgressDialogTemplate(), handler, owner);
    handler.Ended();
    return result;
}

int RunFlashFailureDialog(plat::ui::WindowId owner, const std::string& downloadPage) {
    FlashFailureDialog handler(downloadPage);
    return plat::ui::DoModal(FlashFailureDialogTemplate(downloadPage), handler, owner);
}

// Returns only once the dialog has closed, because the modal loop runs inside this call.
bool HandleUpdaterMessage(plat::ui::WindowId hidden, const plat::ui::Message& message, Updater* updater) {
    if (message.id == tray::kOpenClientProgress || message.id == tray::kOpenFlashProgress) {
        RunProgressDialog(hidden, updater);
        return true;
    }
    if (message.id == tray::kFlashUpgradeFailed) {
        LogInfo("Showing message UPGRADE_FLASH_PLAYER_FAILED");
        // Without an updater the built-in default supplies the address.
        RunFlashFailureDialog(hidden, updater ? updater->settings().flashDownloadPage
                                              : UpdaterSettings().flashDownloadPage);
        return true;
    }
    return false;
}

}  // namespace sswtl
