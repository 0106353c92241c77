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

    // The meeting window's requests.
    std::string PluginPort() override;
    void OnContainerProbed() override;
    void VideoCoordinates(int x, int y, int width, int height) override;
    std::string GetZederidUrl() override;
    bool IsHost() override;
    bool IsClosing() override;
    bool HasUiConnection() override;
    void CloseUiConnections() override;
    void RequestTerminateFlashSession(std::function<void()> onAnswer) override;
    std::string ClearSessionFromContext(const std::string& xml) override;
    std::shared_ptr<CommandLineOptions> ParseCommandLine(const std::string& text) override;
    // The video windows' and camera dialog's requests.
    std::shared_ptr<VideoController> GetVideoController() override;
    void SendCameraSetupClosed() override;
    // The tray GUI's requests.
    std::shared_ptr<IGUI> GetGui() override;
    void SelectShareTarget(IGUI::SharedArea area, IGUI::WindowHandle window) override;
    void OnDisplayChange(int bitsPerPixel, int width, int height) override;
    // The dialogs'.
    void ReplyToUiRequest(std::unique_ptr<ActionRequest> request) override;
    bool IsUiConnectionOpen(int connectionId) override;
    bool AreChimesEnabled() override;

private:
    std::weak_ptr<ProxyController> controller_;
};
