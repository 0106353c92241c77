#pragma once
// The meeting window's child that hosts the web UI through the movie-host
// interface (controller/MovieHost.h): on the browser path a browser opens
// the service's embed page and the control takes the movie the page holds;
// with -no_ie the movie is made and loaded directly. Either way the movie's
// calls reach the dispatcher (OnJSFlashCall), which serves the container
// requests, and the control answers through CallFunction. With no player
// at all the user is told and the application quits.
//
// Threads: made, called and destroyed on the GUI thread; the movie's events
// arrive there from its loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controller/FlashRequest.h"
#include "controller/LyncMeeting.h"
#include "controller/MovieHost.h"
#include "gui/IFlashControl.h"
#include "platform/MessageQueue.h"

namespace sswtl {

class VideoWindows;

class FlashControl : public IFlashControl,
                     public FlashRequest,
                     public plat::webui::MovieEvents,
                     private plat::ui::WindowHandler {
public:
    static constexpr char kWindowName[] = "Zederid";
    static constexpr int TIMER_ID_PROMPT_OUTLOOK_ADDIN = 16;
    static constexpr char kInstallMessage[] =
        "Norv Zederid needs ActiveX Flash player to be installed. You can install it by loading this "
        "address in your Internet Explorer: ";

    // What the control uses of the world; tests replace each.
    struct Deps {
        std::shared_ptr<plat::webui::MovieFactory> movies;      // null: no player
        std::shared_ptr<plat::webui::BrowserFactory> browsers;  // null: no browser
        // The OK/Cancel and OK boxes; the result is the button's id.
        std::function<int(plat::ui::WindowId owner, const std::string& text, const std::string& caption,
                          bool okCancel)> messageBox;
        std::function<void(int exitCode)> quit;
        std::function<bool()> isVirtualMachine;
        // Outlook qualifies for the add-in offer and the add-in is absent.
        std::function<bool()> outlookWantsAddIn;
        // The add-in prompt when its own check allows one, modal over owner.
        std::function<void(plat::ui::WindowId owner)> promptOutlookAddin;
        std::function<void()> containerProbed;                          // tells the controller
        std::function<void(int x, int y, int w, int h)> videoCoordinates;  // null: no video controller
        std::function<std::string()> programVersion;
        std::function<std::string()> pluginPort;
        std::function<std::string()> languageCode;
        // The video windows' controller and with it the video controller;
        // null: the control hosts no video windows.
        std::shared_ptr<IGuiController> controller;
        // Where the video password is kept; empty: the user's config folder.
        std::string videoConfigFolder;
        // The Flash Player download page named in the install message; the
        // production parts take the updater's configured download page.
        std::string installAddress;
    };
    // The production parts: the norv-webhost helper (by default the one
    // next to the executable), the real message box and VM probe.
    static Deps DefaultDeps(const std::shared_ptr<IGuiController>& controller, std::string helper = std::string());
    static FlashControlFactory Factory();

    FlashControl(Deps deps, CommandLineOptions* options, plat::ui::WindowId baseParent);
    ~FlashControl() override;

    // ---- IFlashControl
    plat::ui::WindowId Create(plat::ui::WindowId parent, const plat::Rect& rect) override;
    plat::ui::WindowId Window() const override { return window_; }
    plat::ui::WindowId FocusWindow() const override;
    void Resize(const plat::Rect& rect) override;
    void Close() override;
    void LoadFlash(const LaunchContext& context) override;
    bool IsFlashLoaded() const override { return flashLoaded_; }
    bool IsContainerProbed() const override { return containerProbed_; }
    bool HasWindowParams() const override { return context_.windowParams; }
    LaunchContext Context() const override { return context_; }
    bool ConfirmAppClose() override;
    void ClearAppCloseWarning() override;
    void RestoreAppWindow(bool includeDetached) override;
    void MinimizeAppWindow(bool includeDetached) override;
    bool ProcessLyncRequest(const std::string& account, const std::string& contacts) override;

    // ---- the video windows (FlashControlVideo.cpp)
    void ShowVideoWindow(bool show) override;
    void SetVideoRectAndShow(bool show, const IGUI::VideoRect& rect) override;
    void DockVideo() override;
    void UndockVideo(const std::string& title, const IGUI::VideoRect* rect) override;
    void ShowCameraSetup(std::shared_ptr<const IGUI::CameraList> cameras, int mode) override;
    void SetVideoLayoutSchemes(const IGUI::SchemeSet& schemes) override;
    void SelectVideoLayoutScheme(bool failed, const std::string& name) override;
    void CloseCameraSetupAndDock() override;
    void OnStreamingStarted() override;
    void OnStreamingStopped() override;
    void RefreshCameraSetup() override;
    void OnDockedStateChanged(bool docked) override;
    void NotifyVideoControl() override;
    bool IsVideoDocked() const override;
    plat::ui::WindowId VideoControlWindow() const override;
    // Null before Create, and without a controller.
    VideoWindows* Video() const { return video_.get(); }

    // Raises window and gives it the input focus.
    void Restore(plat::ui::WindowId window);
    // The detached video window while the video is undocked; else 0.
    plat::ui::WindowId UndockedVideoWindow();

    // ---- the call channel
    // Calls the movie's function with one argument; false without a movie
    // or when the call failed.
    bool CallFunction(const std::string& label, const std::string& function, const std::string& value,
                      const std::string& type);
    // The direct road: an <invoke> document from the movie.
    void OnFlashCall(const std::u16string& request) override;
    // The page's host is gone: a web UI that had come up is loaded again.
    void OnHostEnded() override;
    // The script road, with the page's argument count and whether the last
    // was a string: kInvalidArgument unless two or more with a string last.
    long OnScriptCall(const std::u16string& name, const std::u16string& args, int argc, bool lastIsString);
    virtual void OnScriptFlashCall(const std::u16string& name, const std::u16string& args);
    void OnJSFlashCall(const std::string& name, const std::string& args);

    // ---- container requests
    void OnContainerProbe(const std::string& arguments) override;
    void OnVideoCoordinates(int x, int y, int width, int height) override;
    void OnAppCloseWarningMessage(const std::string& title, const std::string& message) override;
    void OnQuitApplication() override;
    void OnReloadFlash() override;
    void OnOpenUrl(const std::string& url) override;
    void OnZederidInfo(const std::string& zederidId, const std::string& status, const std::string& zederidUrl,
                       const std::string& role) override;
    void OnGetVideoCfg(const std::string& arguments) override;
    void OnSetVideoCfg(const std::string& arguments) override;
    void OnUserLoggedIn(const std::string& arguments) override;
    void OnLatestPluginVersion(const std::string& arguments) override;

    // Process-wide values the movie reports.
    static std::string GetFlashVersion();
    static std::string GetLatestPluginVersion();
    // For tests: back to "unknown" and "".
    static void ResetReportedVersions();

private:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
    void HandleFlashCall(const std::u16string& request);
    void CreateBrowser();
    void OnDocumentComplete(const std::string& url);
    void SetFlashObject(std::unique_ptr<plat::webui::Movie> movie);
    void InstallMessageAndQuit(plat::ui::WindowId owner);
    plat::ui::WindowId Parent() const { return parent_; }
    // The video windows' part of Create and of the window's messages.
    void CreateVideoWindows();
    std::optional<std::intptr_t> OnVideoMessage(plat::ui::Message& message);
    // Runs a video request that may dock the video.
    void Docking(const std::function<void()>& request);

    Deps deps_;
    CommandLineOptions* options_;
    plat::ui::WindowId baseParent_;
    plat::ui::WindowId parent_ = 0;
    plat::ui::WindowId window_ = 0;
    LaunchContext context_;
    std::unique_ptr<plat::webui::Browser> m_pWebBrowser2;
    std::unique_ptr<plat::webui::Movie> swf_;
    bool browserSubscribed_ = false;
    std::string closeWarningTitle_;
    std::string closeWarningMessage_;
    bool containerProbed_ = false;
    bool flashLoaded_ = false;
    LyncMeeting lync_;
    // Set while a handler may have destroyed the movie it came from.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<VideoWindows> video_;
};

}  // namespace sswtl
