#pragma once
// The one interface through which the rest of the client drives the desktop
// GUI shell. Callers come from any thread (the I/O thread, the video
// controller's task thread, the screen-sharing host's sequencers, the GUI
// thread itself); implementations reach their windows only by posting or
// sending messages to the GUI thread, so every operation is safe to call from
// anywhere unless its comment says otherwise.
//
// Ownership: what a caller hands over in a std::unique_ptr belongs to the GUI
// from the call on and is freed even when the addressed window is gone.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/WindowId.h"

class ActionRequest;
class CommandLineOptions;
class Updater;
struct CameraInfo;

class IGUI {
public:
    using WindowHandle = plat::ui::WindowId;

    // What the screen-sharing host captures; always travels with a window
    // handle (null for monitors and the desktop).
    enum SharedArea {
        MONITOR_FIRST = 0,   // 0..8: a monitor by its position in the monitor enumeration
        MONITOR_LAST = 8,
        ALL_MONITORS = 9,    // the whole virtual desktop
        APPLICATION = 10,    // one top-level window: the handle
        USER_AREA = 11,      // the tray GUI's "Shared Area" frame window: the handle
    };

    // The argument of OnSharingEvent.
    enum SharingEvent {
        SHARING_IDLE = 0,
        SHARING_STARTED = 1,   // started, or resumed after a suspension
        SHARING_SUSPENDED = 2,
        SHARING_STOPPED = 3,
        REMOTE_CONTROL_STARTED = 4,
        PAUSED_BY_WEB = 5,
        UNPAUSED_BY_WEB = 6,
    };

    // States of the screen-sharing control bar.
    enum BarState {
        BAR_IDLE = 0,        // hidden
        BAR_SHARING = 1,
        BAR_CONTROLLED = 2,  // sharing while a viewer controls the screen
        BAR_SUSPENDED = 3,
        BAR_PAUSED = 4,
    };

    // The video rectangle that travels with the video messages.
    struct VideoRect {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    using CameraList = std::vector<CameraInfo>;
    using SchemeSet = std::set<std::string>;

    virtual ~IGUI() = default;

    // Every GUI runs and closes itself (Run, Close); the other operations
    // address a window or facility a GUI may lack, and do nothing by default
    // (a request handed over is then freed).

    // A dialog for a web-UI message of type ALERT, INFO or UPGRADE.
    virtual void ShowDialog(std::unique_ptr<ActionRequest> /*request*/) {}
    // Closes the open dialog that the request names.
    virtual void ClearAlert(std::unique_ptr<ActionRequest> /*request*/) {}
    virtual void Close() = 0;
    // The GUI's life on the calling thread, which becomes the GUI thread;
    // returns when the meeting ends. The options must outlive the call.
    virtual void Run(CommandLineOptions* options) = 0;
    virtual void OnSharingEvent(int /*event*/) {}
    virtual void RefreshTrayIcon() {}
    virtual void SetSharedArea(SharedArea /*area*/, WindowHandle /*window*/) {}
    // False when there is nobody to ask.
    virtual bool GetSharedArea(SharedArea* /*area*/, WindowHandle* /*window*/) { return false; }
    virtual void RefreshBar() {}
    virtual void OnSharedWindowClosed() {}
    virtual void OnSharedWindowMinimized() {}
    virtual void BringSharedWindowToFront() {}
    virtual void SetRemoteController(const std::string& /*name*/) {}
    virtual void ClearRemoteController() {}
    virtual void SetSharerName(std::string /*name*/) {}
    virtual WindowHandle GetMainWindow() { return 0; }
    virtual void ShowShareMenu(int /*x*/, int /*y*/, WindowHandle /*owner*/) {}
    virtual void Pause() {}
    virtual void Resume() {}
    virtual void HoldBarVisible() {}
    virtual void ReleaseBarVisible() {}
    virtual void ShowShareMenuFromBar() {}
    virtual void ShowFirstRunBalloon(bool /*show*/) {}
    virtual std::uint32_t GetVideoFrameMsgId() { return 0; }
    virtual std::uint32_t GetKillVideoFrameMsgId() { return 0; }
    virtual bool IsFlashLoaded() { return false; }
    virtual bool HasZederidWnd() { return false; }
    virtual WindowHandle GetZederidWindow() { return 0; }
    virtual void ShowZederidWindow() {}
    virtual void SetVideoCoordinates(bool /*show*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
    virtual void ShowVideoWindow(bool /*show*/) {}
    virtual void HideVideoWindow() {}
    // The command line for the new load of the web UI.
    virtual void ReloadFlash(const std::string& /*text*/) {}
    virtual void RestoreAppWindow(bool /*withVideo*/) {}
    virtual void MinimizeAppWindow(bool /*withVideo*/) {}
    virtual WindowHandle GetVideoControlWindow() { return 0; }
    virtual int GetVideoControlWidth() { return 0; }
    virtual int GetVideoControlHeight() { return 0; }
    virtual void SetLaunchContext(const std::string& /*context*/) {}
    virtual void DockVideo() {}
    // rect may be null.
    virtual void UndockVideo(const std::string& /*meetingId*/, const std::string& /*name*/,
                             std::unique_ptr<VideoRect> /*rect*/) {}
    // The list is shared: the camera dialog may keep it after the call.
    virtual void ShowCameraSetup(std::shared_ptr<const CameraList> /*cameras*/, int /*mode*/) {}
    virtual void SetSceneSchemes(std::unique_ptr<SchemeSet> /*schemes*/) {}
    // name may be null.
    virtual void SetSceneScheme(int /*result*/, std::unique_ptr<std::string> /*name*/) {}
    virtual void CloseCameraSetup() {}
    virtual void NotifyStreamingStopped() {}
    virtual void NotifyStreamingStarted() {}
    virtual void NotifyStreamingCapable() {}
    virtual void NotifyDockStateChanged(bool /*docked*/) {}
    // The user asked to quit.
    virtual void QuitNotification() {}
    virtual bool IsVideoDocked() { return true; }
    // The update check ended without installing anything.
    virtual void OnUpdaterFinished() {}
    // Not owned; the updater outlives the GUI's use of it.
    virtual void SetUpdater(Updater* /*updater*/) {}
    virtual void NotifyCameraSetupClosed() {}
    virtual void CheckForUpdates() {}
};
