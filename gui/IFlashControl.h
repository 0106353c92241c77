#pragma once
// What the meeting window asks of the control that hosts the web UI in its
// client area. The window makes one control per load of the web UI through
// a FlashControlFactory, creates its window over the whole client area,
// loads it with the launch context and forwards the IGUI requests that the
// web UI's video and window handling serve (GuiMessages.h, namespace
// meeting). A reload closes the control and makes a new one.
//
// Threads: made, called and destroyed on the GUI thread only.

#include <functional>
#include <memory>
#include <string>

#include "gui/IGUI.h"
#include "platform/Rect.h"
#include "platform/WindowId.h"

class CommandLineOptions;
class IGuiController;

namespace sswtl {

// What a load of the web UI is given: the launch context document (empty,
// or a serialised sessionParams element) and whether the launch URL it came
// from carried window parameters.
struct LaunchContext {
    std::string xml;
    bool windowParams = false;
};

class IFlashControl {
public:
    virtual ~IFlashControl() = default;

    // Creates the control's window as a visible child of parent covering
    // rect (parent's client coordinates); 0 when that fails.
    virtual plat::ui::WindowId Create(plat::ui::WindowId parent, const plat::Rect& rect) = 0;
    // The control's window; 0 before Create and after Close.
    virtual plat::ui::WindowId Window() const = 0;
    // The window that takes the keyboard whenever the meeting window gets
    // it: the web UI's own, else the control's.
    virtual plat::ui::WindowId FocusWindow() const { return Window(); }
    // Moves the control's window to rect (parent's client coordinates)
    // without activating it or changing its stacking.
    virtual void Resize(const plat::Rect& rect) = 0;
    // The control's window and what it hosts go; the web UI's connections
    // close with it. Safe to call twice.
    virtual void Close() = 0;

    // Loads the web UI: with an empty context from the command line's URL,
    // else with the context as given.
    virtual void LoadFlash(const LaunchContext& context) = 0;
    // Whether a web UI object exists (the load got that far).
    virtual bool IsFlashLoaded() const = 0;
    // Whether the web UI has answered its container probe.
    virtual bool IsContainerProbed() const = 0;
    // Whether the context of the last load carried window parameters (its
    // own launch URL included).
    virtual bool HasWindowParams() const = 0;
    // The control's launch context as the web UI was given it.
    virtual LaunchContext Context() const = 0;

    // The web UI's stored close warning: false when the user declined it.
    virtual bool ConfirmAppClose() = 0;
    virtual void ClearAppCloseWarning() = 0;

    // ---- video (meeting::kVideo .. kCameraSetupClosed); until a control
    // hosts the video windows there are none: the defaults do nothing.
    virtual void ShowVideoWindow(bool /*show*/) {}
    virtual void SetVideoRectAndShow(bool /*show*/, const IGUI::VideoRect& /*rect*/) {}
    virtual void DockVideo() {}
    // rect may be null.
    virtual void UndockVideo(const std::string& /*title*/, const IGUI::VideoRect* /*rect*/) {}
    virtual void ShowCameraSetup(std::shared_ptr<const IGUI::CameraList> /*cameras*/, int /*mode*/) {}
    virtual void SetVideoLayoutSchemes(const IGUI::SchemeSet& /*schemes*/) {}
    virtual void SelectVideoLayoutScheme(bool /*failed*/, const std::string& /*name*/) {}
    virtual void CloseCameraSetupAndDock() {}
    virtual void OnStreamingStarted() {}
    virtual void OnStreamingStopped() {}
    virtual void RefreshCameraSetup() {}
    virtual void OnDockedStateChanged(bool /*docked*/) {}
    virtual void NotifyVideoControl() {}
    virtual bool IsVideoDocked() const { return true; }
    // The window of the video inside the web UI; 0 when there is none.
    virtual plat::ui::WindowId VideoControlWindow() const { return 0; }

    // ---- the application's windows
    virtual void RestoreAppWindow(bool includeDetached) = 0;
    virtual void MinimizeAppWindow(bool includeDetached) = 0;

    // A Lync user asks to invite contacts.
    virtual bool ProcessLyncRequest(const std::string& account, const std::string& contacts) = 0;
};

// Makes the control for one load; runs on the GUI thread. options is the
// meeting window's current command line (not owned; outlives the control),
// baseParent the meeting window's owner.
using FlashControlFactory = std::function<std::unique_ptr<IFlashControl>(
    const std::shared_ptr<IGuiController>& controller, CommandLineOptions* options, plat::ui::WindowId baseParent)>;

}  // namespace sswtl
