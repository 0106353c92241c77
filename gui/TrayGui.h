#pragma once
// The tray GUI: the notification-area icon with its tip, the user's choice of
// what to share, the share-selection menu, the dialogs the web UI asks for
// and the updater's messages. sswtl::Gui owns one and forwards the
// tray-related IGUI operations to it.
//
// It owns three windows of the GUI thread: a hidden message window (the
// main window that the updater and the dialogs report to), the "Shared
// Application" window that gives a shared application a taskbar entry, and
// the "Shared Area" frame with which the user marks an area of the screen
// (only its border is drawn; right after a click it lets clicks through for
// two seconds).
//
// Threads: made, run and destroyed on the GUI thread. The IGUI operations
// may come from any thread; what touches windows is handed to the GUI thread
// through the hidden window. No lock is held while calling out.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/IGUI.h"
#include "gui/ShareMenu.h"
#include "gui/fancygui/HostTimers.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "platform/WindowInfoSource.h"

class IGuiController;

namespace plat::ui {
class DisplayChangeWatch;
class TrayIcon;
}  // namespace plat::ui

// A dialog that the tray GUI opens for a web-UI request and keeps stacked
// above the bottom of the screen. Made and shown on the GUI thread.
class ITrayDialog {
public:
    virtual ~ITrayDialog() = default;
    // The id of the request it shows; empty when it has none.
    virtual std::string RequestId() const = 0;
    // Not yet answered or closed.
    virtual bool IsOpen() const = 0;
    virtual plat::ui::WindowId Window() const = 0;
    // The screen line its bottom edge must stay above.
    virtual void SetBottomLimit(int limit) = 0;
    // Modal: returns once the dialog has ended. When it ends it posts
    // "AppShareCloseDialog" to the tray GUI's main window.
    virtual void Show() = 0;
    // The web UI withdrew the request: the dialog closes without a reply.
    virtual void MarkCleared() = 0;
    // The web UI connections waiting for its answer: the request's own and
    // those of the requests it replaced.
    virtual std::vector<int> AskingConnections() const { return {}; }
    // One of them withdrew its request while others still wait: it is no
    // longer answered.
    virtual void ReleaseAsker(int /*connection*/) {}
};

// What the tray GUI uses of the rest of the client; each empty function
// stands for a part that is absent.
struct TrayServices {
    std::function<std::string()> programVersion;
    // The Flash Player version the web UI reported; empty: not yet.
    std::function<std::string()> flashVersion;
    // The latest client version the web UI reported; empty: none.
    std::function<std::string()> latestPluginVersion;
    // Whether the share menu may offer a top-level window, judged from the
    // facts the menu read about every window at once; empty: every window
    // of the desktop's client list.
    std::function<bool(IGUI::WindowHandle, plat::IWindowInfoSource& facts)> isShareable;
    std::function<bool()> lyncInstalled;
    std::function<bool()> lyncIntegrated;
    std::function<void()> installLync;
    std::function<void()> removeLync;
    // The dialog for a web-UI request; empty: the request is logged and dropped.
    std::function<std::shared_ptr<ITrayDialog>(std::unique_ptr<ActionRequest> request, plat::ui::WindowId main)>
        makeDialog;
    // The updater's dialogs (modal, on the GUI thread) and its manual check;
    // empty: a log line.
    std::function<void(plat::ui::WindowId main)> runProgressDialog;
    std::function<void(plat::ui::WindowId main)> runFlashFailureDialog;
    std::function<void(Updater* updater)> checkForUpdates;
    // The frame's timers; empty: the window's own.
    WTL::TimerFactory makeTimers;
    // How long each of the restore requests for a minimised shared window
    // waits for the window manager to carry it out.
    std::chrono::milliseconds openIconPause{100};
};

class GUI : public IGUI, private plat::ui::WindowHandler {
public:
    // Messages of the hidden window besides the registered ones.
    static constexpr std::uint32_t kMsgTrayIcon = plat::ui::kMsgUser + 1;  // lparam: the mouse message
    static constexpr std::uint32_t kMsgProgress = plat::ui::kMsgUser + 200;
    static constexpr std::uint32_t kMsgFlashProgress = plat::ui::kMsgUser + 201;
    static constexpr std::uint32_t kMsgFlashFailed = plat::ui::kMsgUser + 203;
    static constexpr std::uint32_t kMsgUpdaterFinished = plat::ui::kMsgUser + 204;  // wparam 1: installer started
    static constexpr std::uint32_t kMsgCommand = 0x0111;                          // wparam: the menu command
    static constexpr int kTrayIconId = 113;
    static constexpr int kIconResource = 101;
    // The frame's border, drawn and kept by its bounding shape.
    static constexpr int kFrameBorder = 6;

    GUI(std::shared_ptr<IGuiController> controller, TrayServices services);
    ~GUI() override;

    // IGUI
    void ShowDialog(std::unique_ptr<ActionRequest> request) override;
    void ClearAlert(std::unique_ptr<ActionRequest> request) override;
    void Close() override;
    void Run(CommandLineOptions* options) override;
    void OnSharingEvent(int event) override;
    void RefreshTrayIcon() override;
    void SetSharedArea(SharedArea area, WindowHandle window) override;
    bool GetSharedArea(SharedArea* area, WindowHandle* window) override;
    void BringSharedWindowToFront() override;
    void SetRemoteController(const std::string& name) override;
    void ClearRemoteController() override;
    WindowHandle GetMainWindow() override { return hidden_; }
    void ShowShareMenu(int x, int y, WindowHandle owner) override;
    void SetUpdater(Updater* updater) override { updater_ = updater; }
    void CheckForUpdates() override;

    // The tip as the icon shows it: "Norv Zederid(<program>) Flash(<flash>)",
    // cut to 127 characters (whole UTF-8 characters).
    std::string TrayTip() const;
    static std::string MakeTrayTip(const std::string& programVersion, const std::string& flashVersion);

    // For tests and the bar: the windows and state the GUI thread keeps.
    WindowHandle SharedApplicationWindow() const { return sharedApp_; }
    WindowHandle SharedAreaFrame() const { return frame_; }
    WindowHandle TrayIconWindow() const;
    WindowHandle TrayTipWindow() const;
    bool FrameClickThrough() const { return clickThrough_ != 0; }
    int SharingState() const { return sharingState_; }
    // The dialogs still kept, in opening order (GUI thread).
    std::vector<std::shared_ptr<ITrayDialog>> Dialogs() const { return dialogs_; }
    // The items the menu would show now (GUI thread).
    std::vector<plat::ui::MenuItem> CurrentMenu(bool full, bool withQuit, bool currentSelectable);

private:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
    std::optional<std::intptr_t> OnHidden(plat::ui::Message& message);
    std::optional<std::intptr_t> OnSharedApp(plat::ui::Message& message);
    std::optional<std::intptr_t> OnFrame(plat::ui::Message& message);

    // Runs fn on the GUI thread: at once there, else posted to the hidden window.
    void OnGuiThread(std::function<void()> fn);
    void UpdateTrayIcon(bool add);
    void ApplySharedArea(SharedArea area, WindowHandle window);
    void FollowPrimaryMonitor();
    bool BringChoiceToFront();
    void OpenMenu(int x, int y, bool withQuit, bool currentSelectable);
    void OnCommand(int id);
    void ShareTarget(SharedArea area, WindowHandle window);
    void ShowUserDefinedArea();
    void PaintFrame();
    void OpenDialog(std::unique_ptr<ActionRequest> request);
    void ClearDialog(const ActionRequest& request);
    void RestackDialogs();
    void Exit();
    std::shared_ptr<IGUI> ControllerGui() const;

    const std::shared_ptr<IGuiController> controller_;
    const TrayServices services_;
    const std::thread::id guiThread_;
    const std::uint32_t msgShowDialog_;
    const std::uint32_t msgCloseDialog_;
    const std::uint32_t msgExit_;
    const std::uint32_t msgClearAlert_;
    const std::uint32_t msgShowWindowsMenu_;

    std::atomic<int> clickThrough_{0};
    std::vector<sswtl::ApplicationEntry> applications_;  // GUI thread
    mutable std::mutex choiceMutex_;               // guards the share choice
    SharedArea area_;
    WindowHandle window_ = 0;
    // The primary monitor's index as the last display change left it (GUI thread).
    int primaryIndex_;
    WindowHandle hidden_ = 0;
    WindowHandle sharedApp_ = 0;
    WindowHandle frame_ = 0;
    std::unique_ptr<WTL::IHostTimers> frameTimers_;  // GUI thread
    std::atomic<WindowHandle> menuOwner_{0};
    std::unique_ptr<plat::ui::TrayIcon> icon_;
    std::unique_ptr<plat::ui::DisplayChangeWatch> displayWatch_;
    std::atomic<int> sharingState_{0};
    // The screen's size as the last display change left it (GUI thread).
    plat::ui::Size screen_;
    std::vector<std::shared_ptr<ITrayDialog>> dialogs_;  // GUI thread
    std::atomic<bool> running_{true};
    std::atomic<Updater*> updater_{nullptr};
};
