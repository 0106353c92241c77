/*
 * Keeps a hidden window on the GUI thread through which other threads can end the message loop and
 * the updater can report. Close posts the exit message, OnMessage turns it into a quit, and Run
 * then returns. The share choice is guarded by a mutex, and the updater pointer is atomic because
 * it is set and read outside that lock.
 */
#include "gui/PlainTray.h"

#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/PrimaryMonitor.h"
#include "gui/Updater.h"
#include "gui/UpdaterDialogs.h"
#include "log/Log.h"

namespace sswtl {

PlainTray::PlainTray(std::shared_ptr<IGuiController> controller)
    : controller_(std::move(controller)), exitMessage_(plat::ui::RegisterMessage(tray::kExit)) {
    // Made in the body, after all members have their values, because OnMessage may read them as
    // soon as the window exists.
    hidden_ = plat::ui::Create(this);
}

PlainTray::~PlainTray() {
    LogInfo("Closing GUI");
    plat::ui::Destroy(hidden_);
}

void PlainTray::ShowDialog(std::unique_ptr<ActionRequest> request) {
    if (request) LogWarning("GUI: no dialog can be shown yet; dropping the request");
}

void PlainTray::ClearAlert(std::unique_ptr<ActionRequest>) {}

// Posting lets any thread ask for the exit while the quit itself is issued by the window's own
// thread.
void PlainTray::Close() {
    plat::ui::Message exit;
    exit.id = exitMessage_;
    plat::ui::Post(hidden_, std::move(exit));
}

void PlainTray::Run(CommandLineOptions*) {
    LogInfo("GUI Main Loop Started");
    plat::ui::RunLoop();
    LogInfo("GUI Main Loop Stopped");
}

void PlainTray::CheckForUpdates() {
    // One load serves both the null test and the call, so a SetUpdater(nullptr) in between can't
    // make the pointer null. The updater isn't owned here and must outlive the call.
    if (Updater* updater = updater_) updater->CheckNow(std::string());
}

void PlainTray::SetSharedArea(SharedArea area, WindowHandle window) {
    // Area and window change under one lock, so a reader can't pair a new area with an old window.
    std::lock_guard<std::mutex> lock(choiceMutex_);
    choiceMade_ = true;
    area_ = area;
    window_ = window;
}

bool PlainTray::GetSharedArea(SharedArea* area, WindowHandle* window) {
    {
        std::lock_guard<std::mutex> lock(choiceMutex_);
        if (choiceMade_) {
            *area = area_;
            *window = window_;
            return true;
        }
    }
    // Until the user chooses, the primary monitor (asked outside the lock:
    // it talks to the X server).
    *area = static_cast<SharedArea>(GetPrimaryMonitorIndex());
    *window = 0;
    return true;
}

std::optional<std::intptr_t> PlainTray::OnMessage(plat::ui::WindowId, plat::ui::Message& m) {
    // After the exit message has been handled, everything later is left unanswered, including a
    // second exit and updater reports.
    if (!running_) return std::nullopt;
    if (m.id == exitMessage_) {
        running_ = false;
        plat::ui::PostQuit(0);
        return 0;
    }
    // The updater's dialogs get their messages before the finish report is looked at.
    if (HandleUpdaterMessage(hidden_, m, updater_)) return 0;
    if (m.id == tray::kUpdaterFinished) {
        LogInfo("UPDATER_FINISHED");
        if (m.wparam == 1) {
            // An installer was started; it replaces this client.
            plat::ui::PostQuit(1);
        } else if (controller_) {
            controller_->NotifyGui();
        }
        return 0;
    }
    return std::nullopt;
}

}  // namespace sswtl
