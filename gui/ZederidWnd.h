#pragma once
// The meeting window: the client's top-level window of class "Zederid
// window", titled "Norv Zederid", at least 1048 x 552. It hosts the control
// of the web UI over its whole client area, loads the web UI when shown and
// watches the load (a reload is offered when the web UI has not answered its
// container probe 60 s after a load), starts the web UI's host again when it
// ends after its page came up (after growing pauses while hosts keep ending
// within a minute), and carries out the meeting-window messages of
// GuiMessages.h on the GUI thread.
//
// While it exists it publishes the hand-over endpoint under its class name:
// a second start of the client hands its command line over here, and the
// window brings itself forward, reloads the web UI with the new meeting
// link, or first asks the user in an OK/Cancel dialog.
//
// Threads: made, served and torn down on the GUI thread. Window, the
// IMeetingWindow answers and OnCopyData's endpoint work from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/IFlashControl.h"
#include "gui/IMeetingWindow.h"
#include "gui/OkCancelDialogList.h"
#include "gui/fancygui/HostTimers.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"

class CommandLineOptions;
class IGUI;
class IGuiController;

namespace plat::proc {
class HandOverEndpoint;
}

namespace sswtl {

class COKCancelDialog;

class ZederidWnd : public IMeetingWindow,
                   public std::enable_shared_from_this<ZederidWnd>,
                   private plat::ui::WindowHandler {
public:
    static constexpr char kClassName[] = "Zederid window";
    static constexpr char kTitle[] = "Norv Zederid";
    static constexpr int kMinWidth = 1048;
    static constexpr int kMinHeight = 552;
    static constexpr int kLoadTimerId = 1;
    static constexpr int kTerminateTimerId = 2;
    // The pause before the web UI's host is started again, and the time a
    // host must keep its page before its end counts as a first one again.
    static constexpr int kHostRestartTimerId = 3;
    static constexpr int kHostSteadyTimerId = 4;
    static constexpr std::chrono::seconds kHostSteadyTime{60};
    static constexpr std::chrono::seconds kLongestHostRestartPause{60};
    static constexpr std::chrono::milliseconds kLoadTimeout{60000};
    static constexpr std::chrono::milliseconds kTerminateTimeout{1500};
    static constexpr char kMultiInstancePrefix[] = "Multiinstance:";
    static constexpr char kReloadPrompt[] =
        "Norv application is taking too long to load. Do you want to try loading it again?";

    // Asks the user a Yes/No question over the window; true for Yes.
    using Prompt = std::function<bool(plat::ui::WindowId owner, const std::string& text)>;

    struct Setup {
        std::shared_ptr<IGuiController> controller;
        // What the second-start handling reloads and raises through; must
        // outlive the window. May be null.
        IGUI* gui = nullptr;
        CommandLineOptions* options = nullptr;  // not owned
        plat::ui::WindowId owner = 0;
        FlashControlFactory makeControl;  // empty: PlainFlashControl
        WTL::TimerFactory makeTimers;     // empty: the window's own timers
        Prompt prompt;                    // empty: a message box
        // Takes a handed-over text before the window does when it answers.
        std::function<std::optional<bool>(const std::u16string& text)> copyDataOverride;
        // Whether to publish the hand-over endpoint (tests of the window
        // alone leave it out).
        bool publishEndpoint = true;
    };

    // Null when no window can be made (no display).
    static std::shared_ptr<ZederidWnd> Create(Setup setup);
    // The top-level window of the meeting: class, title, frame and minimum
    // size; hidden until shown.
    static plat::ui::WindowSpec MeetingWindowSpec();
    ~ZederidWnd() override;

    // IMeetingWindow
    plat::ui::WindowId Window() const override { return window_; }
    bool IsFlashLoaded() const override;
    plat::ui::WindowId VideoControlWindow() const override;
    void SetLaunchContext(const std::string& context) override;
    void Teardown() override;

    // A handed-over text (UTF-16, as a second start sends it), on the GUI
    // thread: true when it carried the multi-instance prefix.
    bool OnCopyData(const std::u16string& text);

    // GUI thread.
    IFlashControl* Control() const { return control_.get(); }
    const OkCancelDialogList& Dialogs() const { return dialogs_; }
    std::int32_t OpenOkCancelDialog(std::shared_ptr<COKCancelDialog> dialog);
    LaunchContext GetLaunchContext() const;
    CommandLineOptions* Options() const { return options_; }
    // Reloads so far (each makes a new control).
    int ReloadCount() const { return reloads_; }
    // The texts of the last dialog a second start opened.
    struct DialogTexts {
        std::string title, message, ok, cancel;
    };
    const DialogTexts& LastDialog() const { return lastDialog_; }

private:
    explicit ZederidWnd(Setup setup);
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
    std::optional<std::intptr_t> HandleMessage(plat::ui::Message& message);
    // The closed control goes: at once, or, while a handler of this window
    // runs, once the outermost one returns; a call into the control may be
    // running a loop of its own (a dialog) that handled this message.
    void DropControl();
    void OnShow();
    void OnLoadTimer();
    void OnReload(const std::string* commandLine, bool clearSession);
    // The web UI's host ended after its page came up: a new one at once, or
    // after a pause while hosts keep ending soon after their start.
    void OnHostEnded();
    void OnClose();
    // The window goes; with endLoop the GUI thread's loop ends with it.
    void DestroyWindow(bool endLoop);
    void MakeControl();
    plat::Rect ClientArea() const;
    bool ControlHasMovie() const { return control_ && control_->IsFlashLoaded(); }
    void StartLoadTimer(const char* what);

    // The second start.
    void OnMessageReceived(const std::string& commandLine);
    void OnLyncRequest(const std::string& text);
    // Runs fn when the web UI ends its session or the fallback timer fires,
    // whichever comes first, once.
    void EndSessionAndReload(const std::string& commandLine);
    void ReloadFlashWithCommandLine(const std::string& commandLine);
    void ShowDialog(DialogTexts texts, const std::string& commandLine);
    void BringForward();

    Setup setup_;
    const std::thread::id guiThread_;
    std::atomic<plat::ui::WindowId> window_{0};
    std::unique_ptr<IFlashControl> control_;
    std::unique_ptr<WTL::IHostTimers> timers_;
    // Hosts that ended since the last one kept its page kHostSteadyTime, and
    // whether the next one waits for kHostRestartTimerId.
    int quickHostEnds_ = 0;
    bool hostRestartPending_ = false;
    // The options of the last handed-over command line, when it replaced
    // the process's.
    std::shared_ptr<CommandLineOptions> ownOptions_;
    CommandLineOptions* options_ = nullptr;
    mutable std::mutex contextMutex_;
    LaunchContext launchContext_;
    OkCancelDialogList dialogs_;
    // The command lines whose question is on the screen, with its dialog.
    std::map<std::string, std::int32_t> asking_;
    std::unique_ptr<plat::proc::HandOverEndpoint> endpoint_;
    // The pending switch of meetings: the command line and whether its
    // reload has run (the web UI's answer and the timer race for it).
    struct PendingSwitch {
        std::string commandLine;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<PendingSwitch> pendingSwitch_;
    DialogTexts lastDialog_;
    int reloads_ = 0;
    int handling_ = 0;  // this window's handlers running, nested ones counted
    // Dropped while handlers ran, with the options it was made with; the
    // control goes first.
    struct DroppedControl {
        std::shared_ptr<CommandLineOptions> options;
        std::unique_ptr<IFlashControl> control;
    };
    std::vector<DroppedControl> dropped_;
    bool destroying_ = false;
};

}  // namespace sswtl
