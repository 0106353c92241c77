#pragma once
// The GUI shell's main IGUI: owns the GUI thread's message loop and, once
// the desktop windows exist, the meeting window and the screen-sharing
// control bar; tray-related operations go to the tray GUI.
//
// Threads: constructed, run and destroyed on the main thread, which Run turns
// into the GUI thread. Every other IGUI operation may come from any thread;
// those that touch windows post (or, where noted in GuiMessages.h, send)
// messages to them. No lock is held while calling out.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gui/IGUI.h"

class IGuiController;

namespace plat::ui {
struct Payload;
}

namespace sswtl {

class Gui : public IGUI {
public:
    // Where a text handed over by a second start of the client goes; runs on
    // the GUI thread. The result tells the sender whether it was taken.
    using CopyDataHandler = std::function<bool(const std::u16string& text)>;

    // tray may be null (no tray GUI).
    Gui(std::shared_ptr<IGuiController> controller, std::shared_ptr<IGUI> tray, bool appshare = false);
    ~Gui() override;

    // The windows that the operations address (0: none). The desktop
    // windows register here when they are created.
    void AttachWindows(WindowHandle meeting, WindowHandle bar);
    // Replaces the default handling of handed-over command lines.
    void SetCopyDataHandler(CopyDataHandler handler);
    // How long Close waits before it closes the windows.
    void SetCloseDelay(std::chrono::milliseconds delay);

    void SetBarState(int state);
    // Throws std::runtime_error("No fancy_") when there is no bar.
    int GetBarState();
    std::string GetDisplayedName();
    bool HasController();

    // IGUI
    void ShowDialog(std::unique_ptr<ActionRequest> request) override;
    void ClearAlert(std::unique_ptr<ActionRequest> request) override;
    void Close() override;
    void Run(CommandLineOptions* options) override;
    void OnSharingEvent(int event) override;
    void RefreshTrayIcon() override;
    void SetSharedArea(SharedArea area, WindowHandle window) override;
    bool GetSharedArea(SharedArea* area, WindowHandle* window) override;
    void RefreshBar() override;
    void OnSharedWindowClosed() override;
    void OnSharedWindowMinimized() override;
    void BringSharedWindowToFront() override;
    void SetRemoteController(const std::string& name) override;
    void ClearRemoteController() override;
    void SetSharerName(std::string name) override;
    WindowHandle GetMainWindow() override;
    void ShowShareMenu(int x, int y, WindowHandle owner) override;
    void Pause() override;
    void Resume() override;
    void HoldBarVisible() override;
    void ReleaseBarVisible() override;
    void ShowShareMenuFromBar() override;
    void ShowFirstRunBalloon(bool show) override;
    std::uint32_t GetVideoFrameMsgId() override;
    std::uint32_t GetKillVideoFrameMsgId() override;
    bool IsFlashLoaded() override;
    bool HasZederidWnd() override;
    WindowHandle GetZederidWindow() override;
    void ShowZederidWindow() override;
    void SetVideoCoordinates(bool show, int x, int y, int width, int height) override;
    void ShowVideoWindow(bool show) override;
    void HideVideoWindow() override;
    void ReloadFlash(const std::string& text) override;
    void RestoreAppWindow(bool withVideo) override;
    void MinimizeAppWindow(bool withVideo) override;
    void SetLaunchContext(const std::string& context) override;
    void DockVideo() override;
    void UndockVideo(const std::string& meetingId, const std::string& name, std::unique_ptr<VideoRect> rect) override;
    void ShowCameraSetup(std::shared_ptr<const CameraList> cameras, int mode) override;
    void SetSceneSchemes(std::unique_ptr<SchemeSet> schemes) override;
    void SetSceneScheme(int result, std::unique_ptr<std::string> name) override;
    void CloseCameraSetup() override;
    void NotifyStreamingStopped() override;
    void NotifyStreamingStarted() override;
    void NotifyStreamingCapable() override;
    void NotifyDockStateChanged(bool docked) override;
    void QuitNotification() override;
    bool IsVideoDocked() override;
    void OnUpdaterFinished() override;
    void NotifyCameraSetupClosed() override;
    void CheckForUpdates() override;

private:
    class LoopWindow;

    std::shared_ptr<IGUI> Tray();
    // Ends the loop of Run, also when it has not started yet.
    void QuitLoop();
    void PostToMeeting(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0,
                       std::unique_ptr<plat::ui::Payload> payload = nullptr);
    void PostToBar(std::uint32_t id, std::uintptr_t wparam = 0);
    // The bar state for the sharing rules; no bar counts as idle.
    int BarStateOrIdle(const char* operation);
    bool OnCopyData(const std::u16string& text);

    const std::shared_ptr<IGuiController> controller_;
    std::mutex trayMutex_;
    std::shared_ptr<IGUI> tray_;
    std::atomic<WindowHandle> meeting_{0};
    std::atomic<WindowHandle> bar_{0};
    std::atomic<int> barState_{BAR_IDLE};
    std::mutex nameMutex_;  // guards the two names and the launch context
    std::string controllerName_;
    std::string sharerName_ = "Sharer";
    std::string launchContext_;
    std::atomic<CommandLineOptions*> options_{nullptr};
    std::atomic<std::int64_t> closeDelayMs_{2000};
    std::mutex copyDataMutex_;
    CopyDataHandler copyDataHandler_;
    // The GUI thread's own window while Run runs: the loop's address for
    // hand-overs and quits from other threads.
    std::atomic<WindowHandle> loopWindow_{0};
    std::atomic<bool> quitRequested_{false};
};

}  // namespace sswtl
