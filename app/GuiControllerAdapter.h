#pragma once
// Lets the GUI shell talk to ProxyController through IGuiController. Holds
// the controller weakly: the GUI may outlive it during shutdown. Any thread.

#include <memory>

#include "gui/IGuiController.h"

class ProxyController;

class GuiControllerAdapter : public IGuiController {
public:
    explicit GuiControllerAdapter(std::weak_ptr<ProxyController> controller);

    void PauseFromGui(bool requestedByUi) override;
    void ResumeFromGui(bool requestedByUi) override;
    void RequestResumeSharing() override;
    void NotifyEnded() override;
    void ClearEndWithLastConnection() override;
    void NotifyGui() override;

    // The control bar's requests.
    void RequestControllerList(ControllerListHandler onReply) override;
    void ClearCallbacks() override;
    void RequestStopSharing() override;
    void SetRemoteController(const std::string& name) override;
    void RequestDisableRemoteControl() override;
    void ScheduleCapture() override;

    // The dialogs'.
    void ReplyToUiRequest(std::unique_ptr<ActionRequest> request) override;
    bool AreChimesEnabled() override;

private:
    std::weak_ptr<ProxyController> controller_;
};
