/*
 * Moves each dialog's thread through two lists: Open puts it in entries_, OnOkCancelClosed shifts
 * it to finished_, and JoinFinished joins it. The second list is needed because the thread's last
 * act is a Send that waits for the very handler that drops its entry, so a join in that handler
 * would deadlock.
 */
#include "gui/OkCancelDialogList.h"

#include <exception>

#include "gui/GuiMessages.h"
#include "gui/OkCancelDialog.h"
#include "log/Log.h"
#include "platform/Thread.h"
#include "platform/Window.h"

namespace sswtl {

OkCancelDialogList::OkCancelDialogList(plat::ui::WindowId owner) : owner_(owner) {}

OkCancelDialogList::~OkCancelDialogList() { CloseAll(); }

std::int32_t OkCancelDialogList::Open(std::shared_ptr<COKCancelDialog> dialog) {
    JoinFinished();
    const std::int32_t id = nextId_++;
    // The entry shares ownership of the dialog with the thread, so CloseAll can still call Cancel
    // on it.
    Entry entry{id, dialog, std::thread()};
    entry.thread = std::thread(&OkCancelDialogList::show_modal_dialog, owner_, std::move(dialog), id);
    entries_.push_back(std::move(entry));
    return id;
}

void OkCancelDialogList::show_modal_dialog(plat::ui::WindowId owner, std::shared_ptr<COKCancelDialog> dialog,
                                         std::int32_t id) {
    if (!dialog) return;
    try {
        plat::thread::SetCurrentName("OkCancelDialog");
        LogInfo("show_modal_dialog showing dialog %d", static_cast<int>(id));
        const int result = dialog->DoModal(owner);
        LogInfo("show_modal_dialog dialog %d res %d", static_cast<int>(id), result);
    } catch (const std::exception& e) {
        LogError("show_modal_dialog dialog %d: %s", static_cast<int>(id), e.what());
    } catch (...) {
        LogError("show_modal_dialog dialog %d failed", static_cast<int>(id));
    }
    // This thread's X connection ends with it.
    plat::ui::CloseThreadDisplay();
    // This comes after the catch blocks, so a dialog that failed also has its entry removed.
    plat::ui::Message closed;
    closed.id = meeting::kOkCancelClosed;
    closed.wparam = static_cast<std::uintptr_t>(id);
    plat::ui::Send(owner, std::move(closed));
}

void OkCancelDialogList::OnOkCancelClosed(std::uintptr_t id) {
    LogInfo("OnOkCancelClosed %d", static_cast<int>(id));
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (static_cast<std::uintptr_t>(it->id) != id) continue;
        // The thread is still waiting for this handler; it is joined later.
        finished_.push_back(std::move(it->thread));
        // The thread had to be moved out first, since destroying a joinable std::thread terminates
        // the process. The iterator is invalid after the erase, hence the return.
        entries_.erase(it);
        LogInfo("OnOkCancelClosed %d erased", static_cast<int>(id));
        return;
    }
}

bool OkCancelDialogList::IsOpen(std::int32_t id) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id) return true;
    }
    return false;
}

void OkCancelDialogList::CloseAll() {
    // All dialogs are told to end before the first join, so they close side by side; with a single
    // loop, each would stay open until the one before it had ended.
    for (auto& entry : entries_) {
        if (entry.dialog) entry.dialog->Cancel();
    }
    for (auto& entry : entries_) {
        if (entry.thread.joinable()) entry.thread.join();
    }
    entries_.clear();
    JoinFinished();
}

void OkCancelDialogList::JoinFinished() {
    for (auto& thread : finished_) {
        if (thread.joinable()) thread.join();
    }
    finished_.clear();
}

}  // namespace sswtl
