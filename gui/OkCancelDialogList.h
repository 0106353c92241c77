#pragma once
// The OK/Cancel dialogs that a window shows, each on a thread of its own
// under an id (0, 1, 2, ...). When a dialog has ended, its thread sends
// meeting::kOkCancelClosed (wparam = the id) to the window, whose handler
// passes it to OnOkCancelClosed; the entry goes then.
//
// Threads: everything on the window's (GUI) thread. A thread whose entry
// went is joined by the next Open or CloseAll (it has then nothing left to
// do but end); CloseAll ends what is still open as Cancel and joins every
// thread. The window must be gone before CloseAll: a dialog thread's last
// send is then answered at once instead of waiting for the blocked GUI thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/WindowId.h"

namespace sswtl {

class COKCancelDialog;

class OkCancelDialogList {
public:
    explicit OkCancelDialogList(plat::ui::WindowId owner = 0);
    // CloseAll.
    ~OkCancelDialogList();
    OkCancelDialogList(const OkCancelDialogList&) = delete;
    OkCancelDialogList& operator=(const OkCancelDialogList&) = delete;

    // The window the dialogs belong to and report to.
    void SetOwner(plat::ui::WindowId owner) { owner_ = owner; }

    // Starts the dialog's thread; the id it runs under.
    std::int32_t Open(std::shared_ptr<COKCancelDialog> dialog);
    // meeting::kOkCancelClosed: erases the dialog's entry. An id not in the
    // list changes nothing.
    void OnOkCancelClosed(std::uintptr_t id);
    void CloseAll();

    std::size_t OpenCount() const { return entries_.size(); }
    // Whether the dialog of that id is still in the list.
    bool IsOpen(std::int32_t id) const;
    std::int32_t NextId() const { return nextId_; }

private:
    struct Entry {
        std::int32_t id;
        std::shared_ptr<COKCancelDialog> dialog;
        std::thread thread;
    };

    // The body of a dialog's thread.
    static void show_modal_dialog(plat::ui::WindowId owner, std::shared_ptr<COKCancelDialog> dialog, std::int32_t id);
    void JoinFinished();

    plat::ui::WindowId owner_;
    std::vector<Entry> entries_;
    std::vector<std::thread> finished_;
    std::int32_t nextId_ = 0;
};

}  // namespace sswtl
