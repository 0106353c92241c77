#pragma once
// What the GUI shell asks of the controller of the web-UI connections. The
// controller implements it; the GUI holds it by shared pointer. Any thread
// may call these.

#include <functional>
#include <memory>
#include <string>

class CommandLineOptions;
class VideoController;
#include "gui/IGUI.h"
class ActionRequest;

class IGuiController {
public:
    virtual ~IGuiController() = default;

    // The user paused or resumed sharing from the GUI (requestedByUi false).
    virtual void PauseFromGui(bool requestedByUi) = 0;
    virtual void ResumeFromGui(bool requestedByUi) = 0;
    // Asks the web UI on the controlling connection to resume a suspension.
    virtual void RequestResumeSharing() = 0;
    // Tells the web UI on the controlling connection that the meeting ended.
    virtual void NotifyEnded() = 0;
    // From now on, closing web-UI connections never ends the client.
    virtual void ClearEndWithLastConnection() = 0;

    // The GUI shell's own additions.
    // The update check ended without installing anything: the controller
    // hands that to its GUI (IGUI::OnUpdaterFinished).
    virtual void NotifyGui() = 0;

    // ---- the screen-sharing control bar (the defaults do nothing)
    // The web UI's answer to the attendee-list request: its host, sharer and
    // attendees elements, unescaped; a missing element is empty.
    struct ControllerListReply {
        std::string hosts;      // one name per line
        std::string sharer;
        std::string attendees;  // one name per line
    };
    using ControllerListHandler = std::function<void(const ControllerListReply& reply)>;
    // Asks the web UI (RC_GET_CTRL_LIST) for the people who may take remote
    // control. onReply runs once, on the I/O thread, for the first answer;
    // ClearCallbacks drops it unanswered.
    virtual void RequestControllerList(ControllerListHandler /*onReply*/) {}
    // Drops every pending one-time answer of the web UI.
    virtual void ClearCallbacks() {}
    // Asks the web UI to stop sharing (PL_STOP_SS) and stops the sharing host.
    virtual void RequestStopSharing() {}
    // Hands remote control to the viewer of that name (sent escaped).
    virtual void SetRemoteController(const std::string& /*name*/) {}
    // Takes remote control back (PL_RC_DISABLE).
    virtual void RequestDisableRemoteControl() {}
    // Captures anew for a changed shared area.
    virtual void ScheduleCapture() {}

    // ---- the meeting window (the defaults: no web UI, no meeting)
    // The command port the web UI connects to, as text; empty when unknown.
    virtual std::string PluginPort() { return {}; }
    // The meeting the web UI stored ("-1": none) and whether the user hosts
    // it.
    virtual std::string GetZederidUrl() { return "-1"; }
    virtual bool IsHost() { return true; }
    // True once the client has begun to close.
    virtual bool IsClosing() { return false; }
    // Whether a web-UI connection is open whose loss ends the client.
    virtual bool HasUiConnection() { return false; }
    // Closes every web-UI connection without ending the session.
    virtual void CloseUiConnections() {}
    // Asks the web UI on the controlling connection to end its session.
    // onAnswer runs once, on the I/O thread, for its answer; it may never
    // come.
    virtual void RequestTerminateFlashSession(std::function<void()> /*onAnswer*/) {}
    // The launch context document without the meeting's sign-in; the text
    // as it is when it does not parse.
    virtual std::string ClearSessionFromContext(const std::string& xml) { return xml; }
    // The options of a handed-over command line (the arguments joined into one
    // text, quoted where needed); null when they can't be parsed here.
    virtual std::shared_ptr<CommandLineOptions> ParseCommandLine(const std::string& /*text*/) { return nullptr; }
    // The hosted web UI answered its container probe with its version.
    virtual void OnContainerProbed() {}
    // The hosted web UI placed its video area (client coordinates).
    virtual void VideoCoordinates(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
    // ---- the video windows and the camera dialog (the defaults do nothing)
    // The video command bridge; null while there is none.
    virtual std::shared_ptr<VideoController> GetVideoController() { return nullptr; }
    // Tells the web UI and the GUI that the camera setup dialog closed.
    virtual void SendCameraSetupClosed() {}
    // ---- the tray GUI (the defaults do nothing)
    // The controller's own GUI (sswtl::Gui), which the tray's commands drive;
    // null when there is none.
    virtual std::shared_ptr<IGUI> GetGui() { return nullptr; }
    // The user's share choice: to the screen-sharing host, then the bar.
    virtual void SelectShareTarget(IGUI::SharedArea /*area*/, IGUI::WindowHandle /*window*/) {}
    // The screen's depth or size changed.
    virtual void OnDisplayChange(int /*bitsPerPixel*/, int /*width*/, int /*height*/) {}
    // ---- the web UI's dialogs (the defaults answer nothing)
    // Answers the request with its response action on the controlling
    // connection (nothing for INFO); takes the request.
    virtual void ReplyToUiRequest(std::unique_ptr<ActionRequest> /*request*/) {}
    // Whether the web-UI connection of that id is still open.
    virtual bool IsUiConnectionOpen(int /*connectionId*/) { return false; }
    // Whether the web UI wants the dialogs' chime.
    virtual bool AreChimesEnabled() { return false; }
};
