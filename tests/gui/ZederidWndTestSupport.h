#pragma once
// Stand-ins around the meeting window for its tests: a control that records
// what the window asks of it, timers the test fires itself, and a
// controller and GUI that record the second-start handling's requests.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/CommandLineOptions.h"
#include "controller/FlashContext.h"
#include "controller/UiTestSupport.h"
#include "gui/GuiMessages.h"
#include "gui/IFlashControl.h"
#include "gui/IGUI.h"
#include "gui/IGuiController.h"
#include "platform/Window.h"
#include "support/HeldWindowTimers.h"
#include "support/NullGuiController.h"

namespace zederidtest {

// What every control the window made was asked; shared by the controls of
// one test.
struct ControlLog {
    bool movie = false;          // the next controls hold a web UI object
    bool probed = false;         // ... and have been probed
    bool windowParams = false;   // ... and their context carried window parameters
    bool confirmClose = true;    // the stored close warning's answer
    int made = 0;
    int closed = 0;
    int destroyed = 0;
    // Runs inside ShowCameraSetup, as the camera dialog's own loop does.
    std::function<void()> duringCameraSetup;
    int inCameraSetup = 0;
    bool destroyedInCameraSetup = false;  // a control went while its call ran
    std::vector<sswtl::LaunchContext> loads;
    std::vector<std::string> calls;
    plat::ui::WindowId window = 0;  // the last control's window
    int keys = 0;                   // keys that reached a control's window
};

class FakeControl : public sswtl::IFlashControl, private plat::ui::WindowHandler {
public:
    explicit FakeControl(std::shared_ptr<ControlLog> log) : log_(std::move(log)) { ++log_->made; }
    ~FakeControl() override {
        ++log_->destroyed;
        if (log_->inCameraSetup > 0) log_->destroyedInCameraSetup = true;
        Close();
    }

    plat::ui::WindowId Create(plat::ui::WindowId parent, const plat::Rect& rect) override {
        plat::ui::WindowSpec spec;
        spec.className = "Zederid";
        spec.parent = parent;
        spec.rect = rect;
        spec.style = plat::ui::kStyleChild | plat::ui::kStyleVisible;
        window_ = plat::ui::Create(spec, this);
        log_->window = window_;
        return window_;
    }
    plat::ui::WindowId Window() const override { return window_; }
    void Resize(const plat::Rect& rect) override {
        plat::ui::Place(window_, rect, plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
    }
    void Close() override {
        if (!window_) return;
        plat::ui::Destroy(window_);
        window_ = 0;
        ++log_->closed;
    }
    void LoadFlash(const sswtl::LaunchContext& context) override {
        log_->loads.push_back(context);
        context_ = context;
    }
    bool IsFlashLoaded() const override { return log_->movie; }
    bool IsContainerProbed() const override { return log_->probed; }
    bool HasWindowParams() const override { return log_->windowParams || context_.windowParams; }
    sswtl::LaunchContext Context() const override { return context_; }
    bool ConfirmAppClose() override {
        Call("ConfirmAppClose");
        return log_->confirmClose;
    }
    void ClearAppCloseWarning() override {
        Call("ClearAppCloseWarning");
        log_->confirmClose = true;
    }
    void ShowVideoWindow(bool show) override { Call("ShowVideoWindow " + std::to_string(show)); }
    void SetVideoRectAndShow(bool show, const IGUI::VideoRect& r) override {
        Call("SetVideoRectAndShow " + std::to_string(show) + " " + std::to_string(r.x) + "," + std::to_string(r.y) +
             "," + std::to_string(r.width) + "," + std::to_string(r.height));
    }
    void DockVideo() override { Call("DockVideo"); }
    void UndockVideo(const std::string& title, const IGUI::VideoRect* rect) override {
        Call("UndockVideo " + title + (rect ? " " + std::to_string(rect->width) : std::string(" -")));
    }
    void ShowCameraSetup(std::shared_ptr<const IGUI::CameraList> cameras, int mode) override {
        Call(std::string("ShowCameraSetup ") + (cameras ? "list " : "none ") + std::to_string(mode));
        if (!log_->duringCameraSetup) return;
        // Only the log from here on: a control freed meanwhile must not be touched.
        const std::shared_ptr<ControlLog> log = log_;
        ++log->inCameraSetup;
        log->duringCameraSetup();
        --log->inCameraSetup;
    }
    void SetVideoLayoutSchemes(const IGUI::SchemeSet& schemes) override {
        Call("SetVideoLayoutSchemes " + std::to_string(schemes.size()));
    }
    void SelectVideoLayoutScheme(bool failed, const std::string& name) override {
        Call("SelectVideoLayoutScheme " + std::to_string(failed) + " " + name);
    }
    void CloseCameraSetupAndDock() override { Call("CloseCameraSetupAndDock"); }
    void OnStreamingStarted() override { Call("OnStreamingStarted"); }
    void OnStreamingStopped() override { Call("OnStreamingStopped"); }
    void RefreshCameraSetup() override { Call("RefreshCameraSetup"); }
    void OnDockedStateChanged(bool docked) override { Call("OnDockedStateChanged " + std::to_string(docked)); }
    void NotifyVideoControl() override { Call("NotifyVideoControl"); }
    bool IsVideoDocked() const override { return false; }
    plat::ui::WindowId VideoControlWindow() const override { return 0; }
    void RestoreAppWindow(bool includeDetached) override { Call("RestoreAppWindow " + std::to_string(includeDetached)); }
    void MinimizeAppWindow(bool includeDetached) override {
        Call("MinimizeAppWindow " + std::to_string(includeDetached));
    }
    bool ProcessLyncRequest(const std::string& account, const std::string& contacts) override {
        Call("ProcessLyncRequest " + account + " " + contacts);
        return true;
    }

private:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
        if (m.id != plat::ui::kMsgKeyDown) return std::nullopt;
        ++log_->keys;
        return 0;
    }
    void Call(const std::string& what) const { log_->calls.push_back(what); }

    std::shared_ptr<ControlLog> log_;
    plat::ui::WindowId window_ = 0;
    sswtl::LaunchContext context_;
};

using testsupport::FakeTimers;
using testsupport::TimerLog;

class FakeController : public testsupport::NullGuiController {
public:
    std::string PluginPort() override { return "4950"; }
    std::string GetZederidUrl() override { return meetingUrl; }
    bool IsHost() override { return host; }
    bool HasUiConnection() override { return connected; }
    void CloseUiConnections() override { ++connectionsClosed; }
    // As the real controller's one-time callbacks: a new request replaces
    // the callback of one still unanswered.
    void RequestTerminateFlashSession(std::function<void()> onAnswer) override {
        std::function<void()> replaced;
        std::lock_guard<std::mutex> lock(mutex);
        ++terminateRequests;
        replaced.swap(answer);
        answer = std::move(onAnswer);
    }
    // Drops the callback unanswered, as the controller does when the
    // application quits.
    void ClearCallbacks() override {
        std::function<void()> dropped;
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(answer);
    }
    std::string ClearSessionFromContext(const std::string& xml) override {
        FlashContext context(sswtl::LaunchContext{xml, false});
        context.ClearSession();
        return context.GetXml();
    }
    std::shared_ptr<CommandLineOptions> ParseCommandLine(const std::string& text) override {
        auto options = std::make_shared<CommandLineOptions>();
        options->Parse({text});
        return options;
    }
    // The web UI answers the terminate request (as the I/O thread would):
    // the callback runs once and is dropped; an answer nobody waits for
    // finds none.
    void Answer() {
        std::function<void()> onAnswer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            onAnswer.swap(answer);
        }
        if (onAnswer) onAnswer();
    }

    std::string meetingUrl = "-1";
    bool host = true;
    bool connected = false;
    std::atomic<int> connectionsClosed{0};
    std::mutex mutex;
    int terminateRequests = 0;
    std::function<void()> answer;
};

// The IGUI the second-start handling goes through: reload and restore post
// to the meeting window, as sswtl::Gui does.
class FakeGui : public uitest::FakeGui {
public:
    FakeGui() : uitest::FakeGui(std::make_shared<uitest::CallLog>()) {}

    bool HasZederidWnd() override { return window != 0; }
    bool IsFlashLoaded() override { return loaded; }
    void ReloadFlash(const std::string& text) override {
        ++reloads;
        plat::ui::Message m;
        m.id = sswtl::meeting::kReload;
        m.payload = std::make_unique<sswtl::TextPayload>(text);
        plat::ui::Post(window, std::move(m));
    }
    void RestoreAppWindow(bool) override { ++restores; }

    std::atomic<plat::ui::WindowId> window{0};
    std::atomic<bool> loaded{false};
    std::atomic<int> reloads{0};
    std::atomic<int> restores{0};
};

}  // namespace zederidtest
