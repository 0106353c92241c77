#pragma once
// The GUI shell's main IGUI: owns the GUI thread's message loop, the meeting
// window and the screen-sharing control bar; tray-related operations go to
// the tray GUI, which the constructor makes.
//
// The meeting window, the bar, the tray GUI and the update check come from
// factories (Parts), so that each can be replaced on its own; the defaults
// are the plain stand-ins of this folder and, for the update check, the
// Updater with the client's settings.
//
// Threads: constructed, run and destroyed on the main thread, which Run turns
// into the GUI thread. Every other IGUI operation may come from any thread;
// those that touch windows post (or, where noted in GuiMessages.h, send)
// messages to them, and those that call the bar itself have that done on
// the GUI thread. No lock is held while calling out.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/IFlashControl.h"
#include "gui/IGUI.h"

class IGuiController;

namespace plat::ui {
struct Payload;
}

namespace sswtl {

class IControlBar;
class IMeetingWindow;
class IUpdateCheck;

class Gui : public IGUI {
public:
    // Each runs on the GUI thread and answers null when it can't make its
    // part. owner: the tray GUI's main window (0 without a tray GUI).
    using TrayFactory = std::function<std::shared_ptr<IGUI>(const std::shared_ptr<IGuiController>& controller)>;
    using MeetingWindowFactory = std::function<std::shared_ptr<IMeetingWindow>(
        Gui& gui, const std::shared_ptr<IGuiController>& controller, CommandLineOptions* options, WindowHandle owner)>;
    using BarFactory = std::function<std::shared_ptr<IControlBar>(Gui& gui, WindowHandle owner)>;
    using UpdateCheckFactory =
        std::function<std::unique_ptr<IUpdateCheck>(WindowHandle notify, CommandLineOptions* options)>;

    // Empty factories stand for the plain ones.
    struct Parts {
        TrayFactory makeTray;
        MeetingWindowFactory makeMeetingWindow;
        BarFactory makeBar;
        UpdateCheckFactory makeUpdateCheck;
    };

    // Where a text handed over by a second start of the client goes before
    // the meeting window sees it; runs on the GUI thread. The result tells
    // the sender whether it was taken.
    using CopyDataHandler = std::function<bool(const std::u16string& text)>;

    // The tray GUI made by parts.makeTray (the plain one when empty).
    Gui(std::shared_ptr<IGuiController> controller, bool appshare, Parts parts);
    // This tray GUI; tray may be null (no tray GUI).
    Gui(std::shared_ptr<IGuiController> controller, std::shared_ptr<IGUI> tray, bool appshare = false);
    ~Gui() override;

    // The meeting window hosting the web UI (ZederidWnd) with the control
    // the factory makes (the plain one when empty); it publishes the
    // hand-over endpoint.
    static MeetingWindowFactory DefaultMeetingWindowFactory(FlashControlFactory makeControl = {});

    // Before Run: replace how Run makes its parts.
    void SetMeetingWindowFactory(MeetingWindowFactory factory);
    void SetBarFactory(BarFactory factory);
    void SetUpdateCheckFactory(UpdateCheckFactory factory);

    // Windows that the operations address without Run having made them
    // (0: none); for driving the operations alone.
    void AttachWindows(WindowHandle meeting, WindowHandle bar);
    // Replaces the default handling of handed-over command lines.
    void SetCopyDataHandler(CopyDataHandler handler);
    // How long Close waits before it closes the windows, while Run has not
    // ended: the web UI takes its last answers meanwhile. Once Run has
    // returned its windows are gone and Close waits for nothing.
    void SetCloseDelay(std::chrono::milliseconds delay);

    void SetBarState(int state);
    // Throws std::runtime_error("No fancy_") when there is no bar.
    int GetBarState();
    std::string GetDisplayedName();
    bool HasController();
    // The bar Run made; null before and after.
    std::shared_ptr<IControlBar> GetFancyGui();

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
    WindowHandle GetVideoControlWindow() override;
    int GetVideoControlWidth() override;
    int GetVideoControlHeight() override;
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
    std::shared_ptr<IMeetingWindow> Meeting();
    std::shared_ptr<IControlBar> Bar();
    // Runs fn on the GUI thread: at once when called there, else handed to
    // the loop (posted, or sent when wait). Dropped when no loop runs
    // elsewhere: the bar is then gone or not yet made.
    void OnGuiThread(std::function<void()> fn, bool wait);
    // GUI thread: the bar's window goes and the bar with it.
    void DestroyBar();
    // GUI thread, when Run ends: the parts go in reverse order.
    void Teardown();
    // Ends the loop of Run, also when it has not started yet.
    void QuitLoop();
    void PostToMeeting(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0,
                       std::unique_ptr<plat::ui::Payload> payload = nullptr);
    void PostToBar(std::uint32_t id, std::uintptr_t wparam = 0);
    // The bar state for the sharing rules; no bar counts as idle.
    int BarStateOrIdle(const char* operation);

    const std::shared_ptr<IGuiController> controller_;
    std::atomic<std::thread::id> guiThread_;
    MeetingWindowFactory makeMeetingWindow_;
    BarFactory makeBar_;
    UpdateCheckFactory makeUpdateCheck_;
    std::mutex trayMutex_;
    std::shared_ptr<IGUI> tray_;
    // The tray GUI after Close: no longer told anything, destroyed with this
    // object on the GUI thread that made it.
    std::shared_ptr<IGUI> closedTray_;
    std::mutex partsMutex_;  // guards the two below
    std::shared_ptr<IMeetingWindow> meetingWindow_;
    std::shared_ptr<IControlBar> barObject_;
    std::unique_ptr<IUpdateCheck> updateCheck_;  // GUI thread only
    std::atomic<WindowHandle> meeting_{0};
    std::atomic<WindowHandle> bar_{0};
    std::atomic<int> barState_{BAR_IDLE};
    // The share's own suspension, followed also while the bar shows a pause.
    std::atomic<bool> shareSuspended_{false};
    std::mutex nameMutex_;  // guards the two names
    std::string controllerName_;
    std::string sharerName_ = "Sharer";
    std::atomic<CommandLineOptions*> options_{nullptr};
    std::atomic<std::int64_t> closeDelayMs_{2000};
    std::atomic<bool> runEnded_{false};
    std::mutex copyDataMutex_;
    CopyDataHandler copyDataHandler_;
    // The GUI thread's own window while Run runs: the loop's address for
    // hand-overs and quits from other threads.
    std::atomic<WindowHandle> loopWindow_{0};
    std::atomic<bool> quitRequested_{false};
};

}  // namespace sswtl
