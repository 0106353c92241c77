#pragma once
// The updater's two dialogs, which the tray GUI's hidden window runs
// modally on the GUI thread when the updater asks for them:
// - the progress dialog ("Norv Zederid": "Upgrading Norv", a progress bar,
//   "Cancel"), which shows the worker's progress and whose Cancel stops the
//   updater;
// - the Flash-failure dialog ("Adobe Flash Player Installation Failed"),
//   whose buttons end the client ("Install Manually" opens the download page
//   first).
// The worker's messages for the progress dialog go to a window of its own
// on the GUI thread, the updater's "progress window", which the dialog reads
// them from while its modal loop runs.

#include "platform/Dialog.h"
#include "platform/MessageQueue.h"

class Updater;

namespace sswtl {

// Control ids of the dialogs.
constexpr int kProgressBarId = 1016;
constexpr int kInstallManuallyId = 1017;
constexpr int kExitId = 1018;

plat::ui::DialogTemplate ProgressDialogTemplate();
plat::ui::DialogTemplate FlashFailureDialogTemplate(const std::string& downloadPage);

// Runs the progress dialog over owner until the worker closes it or the
// user cancels (updater may be null: the dialog then only shows). The end
// code of the dialog.
int RunProgressDialog(plat::ui::WindowId owner, Updater* updater);
// Runs the Flash-failure dialog; every way out of it posts the quit that
// ends the client. The end code of the dialog.
int RunFlashFailureDialog(plat::ui::WindowId owner, const std::string& downloadPage);

// For the tray GUI's hidden window (GUI thread): runs the dialog that an
// updater message asks for, with the process's current updater (may be
// null). True when the message was one of them.
bool HandleUpdaterMessage(plat::ui::WindowId hidden, const plat::ui::Message& message, Updater* updater);

}  // namespace sswtl
