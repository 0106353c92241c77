#pragma once
// The tray GUI until the one with the tray icon, the share menu and the web
// UI's dialogs takes its place: its hidden window (the owner the updater
// reports to) ends the GUI thread's loop on "AppShareExit", runs the
// updater's dialogs and passes the end of the update check to the
// controller; it keeps the user's share choice. The dialogs the web UI asks for are dropped.
//
// Threads: made and destroyed on the GUI thread, its window served there;
// the IGUI operations from any thread.

#include <atomic>
#include <memory>
#include <mutex>

#include "gui/IGUI.h"
#include "platform/MessageQueue.h"

class IGuiController;

namespace sswtl {

class PlainTray : public IGUI, private plat::ui::WindowHandler {
public:
    explicit PlainTray(std::shared_ptr<IGuiController> controller);
    ~PlainTray() override;

    void ShowDialog(std::unique_ptr<ActionRequest> request) override;
    void ClearAlert(std::unique_ptr<ActionRequest> request) override;
    // Posts "AppShareExit" to the hidden window.
    void Close() override;
    void Run(CommandLineOptions* options) override;
    void OnSharingEvent(int) override {}
    void RefreshTrayIcon() override {}
    void SetSharedArea(SharedArea area, WindowHandle window) override;
    bool GetSharedArea(SharedArea* area, WindowHandle* window) override;
    void RefreshBar() override {}
    void OnSharedWindowClosed() override {}
    void OnSharedWindowMinimized() override {}
    void BringSharedWindowToFront() override {}
    void SetRemoteController(const std::string&) override {}
    void ClearRemoteController() override {}
    WindowHandle GetMainWindow() override { return hidden_; }
    void ShowShareMenu(int, int, WindowHandle) override {}
    void Pause() override {}
    void Resume() override {}
    void HoldBarVisible() override {}
    void ReleaseBarVisible() override {}
    void ShowShareMenuFromBar() override {}
    void ShowFirstRunBalloon(bool) override {}
    void ReloadFlash(const std::string&) override {}
    void RestoreAppWindow(bool) override {}
    void QuitNotification() override {}
    void NotifyCameraSetupClosed() override {}
    // A manual check; the web UI's latest version isn't known here.
    void CheckForUpdates() override;
    void SetUpdater(Updater* updater) override { updater_ = updater; }

private:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

    const std::shared_ptr<IGuiController> controller_;
    const std::uint32_t exitMessage_;
    plat::ui::WindowId hidden_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<Updater*> updater_{nullptr};
    std::mutex choiceMutex_;
    bool choiceMade_ = false;
    SharedArea area_ = MONITOR_FIRST;
    WindowHandle window_ = 0;
};

}  // namespace sswtl
