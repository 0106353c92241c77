#pragma once
// The meeting window until the one that hosts the web UI takes its place: a
// hidden top-level window of class "Zederid window" (what a second start of
// the client looks for) that shows when asked to, answers the messages
// meant for the meeting window, owns the OK/Cancel dialogs opened over it
// and, when closed, ends the GUI thread's loop.
//
// Threads: made, served and torn down on the GUI thread; Window and the
// answers of IMeetingWindow from any.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "gui/IMeetingWindow.h"
#include "gui/OkCancelDialogList.h"
#include "platform/MessageQueue.h"

namespace sswtl {

class COKCancelDialog;

class PlainMeetingWindow : public IMeetingWindow, private plat::ui::WindowHandler {
public:
    static constexpr char kClassName[] = "Zederid window";
    static constexpr char kTitle[] = "Norv Zederid";
    static constexpr int kMinWidth = 1048;
    static constexpr int kMinHeight = 552;

    // Null when no window can be made (no display).
    static std::shared_ptr<PlainMeetingWindow> Create();
    ~PlainMeetingWindow() override;

    // IMeetingWindow
    plat::ui::WindowId Window() const override { return window_; }
    bool IsFlashLoaded() const override { return false; }
    plat::ui::WindowId VideoControlWindow() const override { return 0; }
    void SetLaunchContext(const std::string& context) override;
    void Teardown() override;

    // GUI thread: shows the dialog over this window on a thread of its own;
    // its id.
    std::int32_t OpenOkCancelDialog(std::shared_ptr<COKCancelDialog> dialog);
    const OkCancelDialogList& Dialogs() const { return dialogs_; }
    std::string LaunchContext() const;

private:
    PlainMeetingWindow() = default;
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
    // The window goes; with endLoop, the GUI thread's loop ends with it.
    void CloseWindow(bool endLoop);

    std::atomic<plat::ui::WindowId> window_{0};
    OkCancelDialogList dialogs_;
    mutable std::mutex contextMutex_;
    std::string launchContext_;
};

}  // namespace sswtl
