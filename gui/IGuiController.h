#pragma once
// What the GUI shell asks of the controller of the web-UI connections. The
// controller implements it; the GUI holds it by shared pointer. Any thread
// may call these.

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
};
