/*
 * Runs the window that holds the web UI's control, from its creation through reloads to the end of
 * its message loop. Messages enter at OnMessage, which counts nested handling, and HandleMessage
 * passes them to control_ or to the handlers for showing, reloading, closing and host restarts. A
 * text from a second start arrives through the hand-over endpoint, is decoded by OnCopyData and
 * judged by OnMessageReceived, which brings the window forward, asks the user or reloads the web
 * UI. control_ belongs to the GUI thread, so other threads reach it by message, while the launch
 * context has its own mutex. Callbacks that outlive a call carry the window id, not a pointer to
 * the object.
 */
#include "gui/ZederidWnd.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "gui/GuiMessages.h"
#include "gui/IGUI.h"
#include "gui/IGuiController.h"
#include "gui/OkCancelDialog.h"
#include "gui/PlainFlashControl.h"
#include "gui/ZederidCommandLine.h"
#include "log/Log.h"
#include "platform/HandOver.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/Window.h"

namespace sswtl {
namespace {

constexpr std::uint32_t kMsgCopyData = 0x004A;  // payload: the UTF-16 text
// The window's own requests from other threads.
constexpr std::uint32_t kMsgQueryFlashLoaded = UserMsg(0x120);
constexpr std::uint32_t kMsgQueryVideoWindow = UserMsg(0x121);
constexpr std::uint32_t kMsgSwitchMeeting = UserMsg(0x122);  // payload TextPayload: the command line
constexpr std::uint32_t kMsgSwitchDone = UserMsg(0x123);     // the fallback timer is no longer needed
// Bounds the hand-over and also the two queries from other threads; a Send that brings no answer
// counts as "no", "not loaded" or window 0.
constexpr std::chrono::milliseconds kHandOverWait{5000};

using TextPayload16 = plat::ui::ValuePayload<std::u16string>;

// Meeting links carry the sign-in in their query: every word's query is
// masked before a handed-over text is logged.
std::string MaskQueries(const std::string& text) {
    // Example: "a?b=1 c" becomes "a?*** c". The "?" itself is kept, "b=1" is skipped, and the
    // space ends the masking and is copied again.
    std::string out;
    bool masking = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '"') masking = false;
        if (masking) continue;
        out += c;
        if (c == '?') {
            out += "***";
            masking = true;
        }
    }
    return out;
}

const char kConflictTitle[] = "Zederid Conflict!";
const char kConflictHosting[] =
    "You're currently hosting a meeting but you're attempting to join a different one.   If you want to join the "
    "other meeting, end this one first by clicking END ZEDERID, otherwise click CANCEL.";
const char kConflictAttending[] =
    "You're currently attending a meeting but you're attempting to join a different one. If you want to join the "
    "other meeting, exit this one first by clicking EXIT ZEDERID, otherwise click CANCEL.";
const char kLeaveText[] = "You are currently in another meeting. Do you want to leave it?";
const char kJoinText[] =
    "If you\u2019re ready to join the meeting, click JOIN ZEDERID. If you\u2019re in the middle of any unfinished "
    "work such as scheduling a meeting or uploading content, click CANCEL and complete those tasks first.";

// Closes the web UI's connections and reloads it with the command line.
// Any thread: it only posts to the GUI thread.
void ReloadUi(IGuiController* controller, IGUI* gui, plat::ui::WindowId window,
              const std::string& commandLine) {
    // The old connections are closed before the reload is asked for. With a gui both steps go
    // through it; without one they are posted to the window, the command line as the payload that
    // makes OnReload take new options.
    LogDebug("Disable Primary Connection.");
    if (controller) controller->CloseUiConnections();
    LogDebug("ReloadFlashWindow");
    if (gui) {
        gui->ReloadFlash(commandLine);
    } else if (window) {
        auto m = MakeMessage(meeting::kReload);
        m.payload = std::make_unique<TextPayload>(commandLine);
        plat::ui::Post(window, std::move(m));
    }
    LogDebug("BringFlashWindowToTop");
    if (gui) {
        gui->RestoreAppWindow(false);
    } else if (window) {
        plat::ui::Post(window, MakeMessage(meeting::kRestore, 0, 0));
    }
}

}  // namespace

// options_ reads the member setup_, not the parameter, which has been moved from by then.
// guiThread_ takes the constructing thread, so the object must be made on the thread that will run
// its window. The defaults filled in here let later code call makeControl, makeTimers and prompt
// without a check.
ZederidWnd::ZederidWnd(Setup setup)
    : setup_(std::move(setup)), guiThread_(std::this_thread::get_id()), options_(setup_.options) {
    if (!setup_.makeControl) setup_.makeControl = PlainFlashControl::Factory();
    if (!setup_.makeTimers) setup_.makeTimers = WTL::MakeWindowTimers;
    if (!setup_.prompt) {
        setup_.prompt = [](plat::ui::WindowId owner, const std::string& text) {
            return plat::ui::MessageBox(owner, text, "Error", plat::ui::Buttons::YesNo) == plat::ui::kIdYes;
        };
    }
}

plat::ui::WindowSpec ZederidWnd::MeetingWindowSpec() {
    plat::ui::WindowSpec spec;
    spec.className = kClassName;
    spec.title = kTitle;
    spec.rect = plat::Rect{0, 0, kMinWidth, kMinHeight};
    spec.style = plat::ui::kStyleCaption | plat::ui::kStyleThickFrame | plat::ui::kStyleAppWindow;
    // The smallest size equals the starting size, so the user can enlarge the window but not
    // shrink it below its first rectangle.
    spec.minTrack = plat::ui::Size{kMinWidth, kMinHeight};
    return spec;
}

// Gives null when no window can be made. The window id, dialog owner, timers and control are in
// place before the endpoint is published, because a second start may hand over a text from that
// moment on. A failed endpoint is only logged: the window works, but second starts cannot reach
// it.
std::shared_ptr<ZederidWnd> ZederidWnd::Create(Setup setup) {
    std::shared_ptr<ZederidWnd> wnd(new ZederidWnd(std::move(setup)));
    const plat::ui::WindowId window = plat::ui::Create(MeetingWindowSpec(), wnd.get());
    if (!window) return nullptr;
    wnd->window_ = window;
    wnd->dialogs_.SetOwner(window);
    wnd->timers_ = wnd->setup_.makeTimers(window);
    wnd->MakeControl();

    if (wnd->setup_.publishEndpoint) {
        // Turns the hand-over into a message that the window's own thread handles, and waits for
        // OnCopyData's verdict. It tells the second start yes only on a non-zero answer; a wait
        // that runs out is a no.
        wnd->endpoint_ = plat::proc::HandOverEndpoint::Publish(kClassName, [window](const std::u16string& text) {
            plat::ui::Message m = MakeMessage(kMsgCopyData);
            m.payload = std::make_unique<TextPayload16>(text);
            const auto answer = plat::ui::Send(window, std::move(m), kHandOverWait);
            return answer && *answer != 0;
        });
        if (!wnd->endpoint_) LogWarning("The meeting window could not publish its hand-over endpoint");
    }
    return wnd;
}

ZederidWnd::~ZederidWnd() {
    // An exception leaving a destructor would end the program, so it stops here and is logged.
    try {
        Teardown();
    } catch (...) {
        LogError("~ZederidWnd() exception");
    }
}

plat::Rect ZederidWnd::ClientArea() const {
    const plat::Rect client = plat::ui::ClientRect(window_);
    // An empty client area would give the control a rectangle without size; the window's smallest
    // size stands in for it.
    return client.Empty() ? plat::Rect{0, 0, kMinWidth, kMinHeight} : client;
}

void ZederidWnd::MakeControl() {
    // control_ stays null when the factory gives nothing, which is why the handlers test it before
    // use. OnShow and OnReload try again. The control gets options_ as it is now, so new options
    // must be set before this call.
    control_ = setup_.makeControl(setup_.controller, options_, setup_.owner);
    if (!control_) {
        LogError("Flash control creation failed, error %d", 0);
        return;
    }
    if (!control_->Create(window_, ClientArea())) LogError("Flash control creation failed, error %d", errno);
}

bool ZederidWnd::IsFlashLoaded() const {
    // On the GUI thread the control can be read directly, and a message to itself is spared. Any
    // other thread asks through the window, so that control_ is not read while the GUI thread
    // replaces it.
    if (std::this_thread::get_id() == guiThread_) return ControlHasMovie();
    const plat::ui::WindowId window = window_;
    if (!window) return false;
    const auto answer = plat::ui::Send(window, MakeMessage(kMsgQueryFlashLoaded), kHandOverWait);
    return answer && *answer != 0;
}

plat::ui::WindowId ZederidWnd::VideoControlWindow() const {
    if (std::this_thread::get_id() == guiThread_) return control_ ? control_->VideoControlWindow() : 0;
    // One read of window_, tested and then used: DestroyWindow may set it to 0 on the GUI thread
    // in between.
    const plat::ui::WindowId window = window_;
    if (!window) return 0;
    const auto answer = plat::ui::Send(window, MakeMessage(kMsgQueryVideoWindow), kHandOverWait);
    return answer ? static_cast<plat::ui::WindowId>(*answer) : 0;
}

void ZederidWnd::SetLaunchContext(const std::string& context) {
    std::lock_guard<std::mutex> lock(contextMutex_);
    // Replaces the XML alone; the other fields of the context keep their values.
    launchContext_.xml = context;
}

LaunchContext ZederidWnd::GetLaunchContext() const {
    std::lock_guard<std::mutex> lock(contextMutex_);
    // Returns a copy, so the caller can go on using it after the lock is released and a reload has
    // changed the original.
    return launchContext_;
}

std::int32_t ZederidWnd::OpenOkCancelDialog(std::shared_ptr<COKCancelDialog> dialog) {
    return dialogs_.Open(std::move(dialog));
}

void ZederidWnd::Teardown() {
    // False, because the owner is going away and the thread's message loop may serve other
    // windows; only a real close of the meeting ends the loop.
    DestroyWindow(false);
    dialogs_.CloseAll();
}

void ZederidWnd::DestroyWindow(bool endLoop) {
    // Runs once per object: the flag is never lowered. Destroying the window can bring kMsgDestroy
    // back into the handler, which calls this method again, and that inner call must find nothing
    // left to do.
    if (destroying_) return;
    destroying_ = true;
    // Cleared before anything is taken down, so that IsFlashLoaded and VideoControlWindow on other
    // threads see 0 and return at once instead of waiting for a dying window.
    const plat::ui::WindowId window = window_.exchange(0);
    if (window) {
        LogDebug("OnDestroy killing LOAD_FLASH_TIMER_ID hwnd %llu", static_cast<unsigned long long>(window));
        if (timers_) {
            timers_->Kill(kLoadTimerId);
            timers_->Kill(kTerminateTimerId);
            timers_->Kill(kHostRestartTimerId);
            timers_->Kill(kHostSteadyTimerId);
        }
    }
    // Closed while its parent window still exists; the object itself is let go further down,
    // through DropControl, as this may run inside one of its own calls.
    if (control_) control_->Close();
    // The window before the endpoint: a hand-over in flight is then answered
    // at once instead of holding up the endpoint's end.
    if (window) plat::ui::Destroy(window);
    endpoint_.reset();
    timers_.reset();
    DropControl();
    // Quits the loop only if this call took the window. When kMsgDestroy has cleared window_
    // beforehand, that case posts the quit itself.
    if (window && endLoop) plat::ui::PostQuit(0);
}

void ZederidWnd::StartLoadTimer(const char* what) {
    LogDebug("%s setting LOAD_FLASH_TIMER_ID hwnd %llu", what, static_cast<unsigned long long>(window_.load()));
    // Set anew at each show and reload, so the time counts from the latest load. OnLoadTimer then
    // decides whether the user is asked.
    if (timers_) timers_->Set(kLoadTimerId, kLoadTimeout);
}

void ZederidWnd::OnShow() {
    LogInfo("Showing main Flash window");
    // Second chance for a control that Create could not make.
    if (!control_) MakeControl();
    if (control_) control_->LoadFlash(GetLaunchContext());
    StartLoadTimer("OnShowZederidWindow");
    // The control's own view of the window parameters counts when there is one; the stored launch
    // context is the fallback. Parameters present mean the window starts minimised, otherwise it
    // fills the screen.
    const bool minimise = control_ ? control_->HasWindowParams() : GetLaunchContext().windowParams;
    plat::ui::Show(window_, minimise ? plat::ui::ShowCmd::Minimize : plat::ui::ShowCmd::Maximize);
}

void ZederidWnd::OnLoadTimer() {
    LogDebug("OnTimer killing LOAD_FLASH_TIMER_ID hwnd %llu", static_cast<unsigned long long>(window_.load()));
    // Stopped before the question opens, so that it cannot ask a second time meanwhile. If the
    // user says no, it stays off until the next show or reload.
    if (timers_) timers_->Kill(kLoadTimerId);
    // Asks only in the middle state: the control reports Flash as loaded, but its container has
    // not been probed yet. With no control, or nothing loaded, no question is put.
    if (!control_ || control_->IsContainerProbed() || !control_->IsFlashLoaded()) return;
    LogWarning("Norv application is taking too long to load. Prompting reload");
    if (!setup_.prompt(window_, kReloadPrompt)) return;
    // The control may have changed while the question was open.
    if (control_ && control_->IsContainerProbed()) return;
    // Posted without payload and with lparam 0: OnReload keeps the present options and session,
    // and runs as a message of its own after this one.
    plat::ui::Post(window_, MakeMessage(meeting::kReload, 0, 0));
}

void ZederidWnd::OnHostEnded() {
    // A restart is already on its way; counting further ends now would lengthen the next pause for
    // nothing.
    if (hostRestartPending_) return;
    // The host did not last its steady time, so the timer that would reset the count must not fire
    // during the pause.
    if (timers_) timers_->Kill(kHostSteadyTimerId);
    // The count before this end decides. The first end gives 0 and reloads at once, the second
    // gives 1 and waits 1 << 1 = 2 s, the third 2 and waits 4 s. From the seventh on the shift
    // stays at 6, giving 64 s, which the cap then limits.
    const int earlier = quickHostEnds_++;
    if (earlier == 0 || !timers_) {
        OnReload(nullptr, false);
        return;
    }
    // A page that brings its host down each time would otherwise be fetched
    // from the service and brought up again in a loop: 2, 4, 8 ... seconds
    // between the starts, a minute at most.
    const std::chrono::milliseconds pause =
        std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << std::min(earlier, 6)), kLongestHostRestartPause);
    LogWarning("The web UI's host ended again soon after its start; loading the web UI again in %lld ms",
               static_cast<long long>(pause.count()));
    hostRestartPending_ = true;
    timers_->Set(kHostRestartTimerId, pause);
}

// Replaces the control by a new one and loads the web UI into it. A null commandLine keeps options
// and context, as after a host's end; clearSession takes the session out of the kept context
// before the load.
void ZederidWnd::OnReload(const std::string* commandLine, bool clearSession) {
    LogInfo("Reloading Flash window. Clear context: %d", clearSession ? 1 : 0);
    ++reloads_;
    if (hostRestartPending_) {
        // This reload brings a new host itself.
        hostRestartPending_ = false;
        if (timers_) timers_->Kill(kHostRestartTimerId);
    }
    if (control_) {
        control_->Close();
        // Before ownOptions_ is replaced below: a control that has to be kept for a while is
        // stored together with the options it was made with, and those must still be the old ones.
        DropControl();
    }
    if (commandLine) {
        // A line that does not parse, or a missing controller, leaves the old options in force.
        // The launch context is emptied all the same.
        if (auto parsed = setup_.controller ? setup_.controller->ParseCommandLine(*commandLine) : nullptr) {
            ownOptions_ = std::move(parsed);
            options_ = ownOptions_.get();
        }
        // The new link names the meeting now; a context kept from the last
        // one would load that one again.
        std::lock_guard<std::mutex> lock(contextMutex_);
        launchContext_ = LaunchContext{};
    }
    // After the options, which the factory receives, and before the load, which needs the control.
    MakeControl();
    if (clearSession) {
        // The lock must end with this block: GetLaunchContext below takes the same std::mutex, and
        // locking it twice on one thread is undefined.
        std::lock_guard<std::mutex> lock(contextMutex_);
        if (setup_.controller) launchContext_.xml = setup_.controller->ClearSessionFromContext(launchContext_.xml);
    }
    if (control_) control_->LoadFlash(GetLaunchContext());
    StartLoadTimer("OnReloadFlash");
    // Hosts ended lately: this one's time to prove steady starts now.
    if (quickHostEnds_ > 0 && timers_) timers_->Set(kHostSteadyTimerId, kHostSteadyTime);
}

void ZederidWnd::OnClose() {
    // The control is asked only while it has a movie; its refusal keeps the window open. Without a
    // movie the window closes with no question.
    if (ControlHasMovie() && !control_->ConfirmAppClose()) return;
    DestroyWindow(true);
}

void ZederidWnd::BringForward() {
    if (setup_.gui) {
        setup_.gui->RestoreAppWindow(false);
    } else if (const plat::ui::WindowId window = window_) {
        plat::ui::Post(window, MakeMessage(meeting::kRestore, 0, 0));
    }
}

void ZederidWnd::DropControl() {
    if (!control_) return;
    // With no message being handled, no call of the control can be on the stack below us, so it
    // can go at once.
    if (handling_ == 0) {
        control_.reset();
        return;
    }
    // A handler further up may still be running inside this control, for example one whose
    // question is open while a nested message reloads. The control moves to dropped_ and its
    // options with it, since it may still point at them; OnMessage frees both when the outermost
    // message is done.
    dropped_.push_back(DroppedControl{ownOptions_, std::move(control_)});
}

std::optional<std::intptr_t> ZederidWnd::OnMessage(plat::ui::WindowId, plat::ui::Message& m) {
    // Counts by constructor and destructor, so the count also falls when a handler throws.
    // Example: a message at depth 1 opens a question, a reload arrives at depth 2 and drops the
    // control. Leaving depth 2 gives 1 and keeps it; leaving depth 1 gives 0 and clears dropped_.
    struct Handling {
        ZederidWnd& wnd;
        explicit Handling(ZederidWnd& w) : wnd(w) { ++wnd.handling_; }
        ~Handling() {
            if (--wnd.handling_ > 0) return;
            wnd.dropped_.clear();
        }
    } handling(*this);
    return HandleMessage(m);
}

// An empty result means the message is not answered here. Activation and size are acted on and
// still left unanswered.
std::optional<std::intptr_t> ZederidWnd::HandleMessage(plat::ui::Message& m) {
    switch (m.id) {
        case plat::ui::kMsgActivate:
            // The keyboard goes on to the web UI, as a frame hands its focus
            // to the view it holds; not while a dialog keeps the window
            // disabled.
            if (m.wparam && control_ && plat::ui::IsWindowEnabled(window_)) {
                if (const plat::ui::WindowId target = control_->FocusWindow()) plat::ui::SetFocus(target);
            }
            return std::nullopt;
        case plat::ui::kMsgSize:
            if (control_) control_->Resize(ClientArea());
            return std::nullopt;
        // Each timer is stopped when it fires, so it acts as a one-shot and has to be set again
        // for another round.
        case plat::ui::kMsgTimer:
            if (m.wparam == static_cast<std::uintptr_t>(kLoadTimerId)) {
                OnLoadTimer();
            } else if (m.wparam == static_cast<std::uintptr_t>(kHostRestartTimerId)) {
                if (timers_) timers_->Kill(kHostRestartTimerId);
                // OnReload lowers the flag when it overtakes the pause, so a tick that was already
                // queued does not reload a second time.
                if (hostRestartPending_) OnReload(nullptr, false);
            } else if (m.wparam == static_cast<std::uintptr_t>(kHostSteadyTimerId)) {
                if (timers_) timers_->Kill(kHostSteadyTimerId);
                // The host has lasted its steady time; its next end counts as a first one and is
                // answered without a pause.
                quickHostEnds_ = 0;
            } else if (m.wparam == static_cast<std::uintptr_t>(kTerminateTimerId)) {
                if (timers_) timers_->Kill(kTerminateTimerId);
                // exchange gives the old value, so just one of this timer and the terminate
                // callback sees false and reloads. Moving pendingSwitch_ out leaves none behind
                // for a late kMsgSwitchDone.
                auto pending = std::move(pendingSwitch_);
                if (pending && !pending->done.exchange(true)) {
                    LogInfo("The web UI did not answer the terminate request in time; reloading");
                    ReloadFlashWithCommandLine(pending->commandLine);
                }
            }
            return 0;
        case plat::ui::kMsgClose:
            OnClose();
            return 0;
        case plat::ui::kMsgDestroy:
            // Destroyed from outside: the meeting is over all the same.
            window_ = 0;
            DestroyWindow(true);
            plat::ui::PostQuit(0);
            return 0;
        case kMsgCopyData: {
            // A missing payload or one of another type answers 0, which the second start reads as
            // "not taken".
            auto* text = dynamic_cast<TextPayload16*>(m.payload.get());
            return text && OnCopyData(text->value) ? 1 : 0;
        }
        case kMsgQueryFlashLoaded:
            return ControlHasMovie() ? 1 : 0;
        case kMsgQueryVideoWindow:
            return control_ ? static_cast<std::intptr_t>(control_->VideoControlWindow()) : 0;
        case kMsgSwitchMeeting:
            if (auto* text = dynamic_cast<TextPayload*>(m.payload.get())) EndSessionAndReload(text->value);
            return 0;
        case kMsgSwitchDone:
            // done is checked because a newer switch may have replaced the pending one since this
            // message was posted. The newer one's flag is still false, so its fallback timer keeps
            // running.
            if (pendingSwitch_ && pendingSwitch_->done) {
                pendingSwitch_.reset();
                if (timers_) timers_->Kill(kTerminateTimerId);
            }
            return 0;

        case meeting::kShow:
            OnShow();
            return 0;
        case meeting::kVideo:
            if (!control_) return 0;
            // With a rectangle the video is placed and shown or hidden in one step; without one
            // only its visibility changes. wparam 0 hides.
            if (auto* rect = dynamic_cast<VideoRectPayload*>(m.payload.get())) {
                control_->SetVideoRectAndShow(m.wparam != 0, rect->value);
            } else {
                control_->ShowVideoWindow(m.wparam != 0);
            }
            return 0;
        case meeting::kDockVideo:
            if (control_) control_->DockVideo();
            return 0;
        case meeting::kUndockVideo:
            if (auto* undock = dynamic_cast<UndockPayload*>(m.payload.get())) {
                if (control_) control_->UndockVideo(undock->title, undock->rect.get());
            }
            return 0;
        case meeting::kCameraSetup:
            if (auto* cameras = dynamic_cast<CameraListPayload*>(m.payload.get())) {
                if (control_ && cameras->value) control_->ShowCameraSetup(cameras->value, static_cast<int>(m.lparam));
            }
            return 0;
        case meeting::kSceneSchemes:
            if (auto* schemes = dynamic_cast<SchemeSetPayload*>(m.payload.get())) {
                if (control_ && schemes->value) control_->SetVideoLayoutSchemes(*schemes->value);
            }
            return 0;
        case meeting::kCloseCameraSetup:
            if (control_) control_->CloseCameraSetupAndDock();
            return 0;
        case meeting::kStreamingStopped:
            if (control_) control_->OnStreamingStopped();
            return 0;
        case meeting::kStreamingStarted:
            if (control_) control_->OnStreamingStarted();
            return 0;
        case meeting::kCloseForGood:
            // Before OnClose, which asks the control for its consent.
            if (control_) control_->ClearAppCloseWarning();
            OnClose();
            return 0;
        case meeting::kHostEnded:
            OnHostEnded();
            return 0;
        case meeting::kReload: {
            auto* text = dynamic_cast<TextPayload*>(m.payload.get());
            // No text payload means a reload with the present command line. Only lparam 1 clears
            // the session.
            OnReload(text ? &text->value : nullptr, m.lparam == 1);
            return 0;
        }
        case meeting::kStreamingCapable:
            if (control_) control_->RefreshCameraSetup();
            return 0;
        case meeting::kIsVideoDocked:
            // Without a control the video counts as docked.
            return !control_ || control_->IsVideoDocked() ? 1 : 0;
        case meeting::kSceneScheme:
            if (auto* name = dynamic_cast<SchemeNamePayload*>(m.payload.get())) {
                if (control_ && name->value) {
                    control_->SelectVideoLayoutScheme(static_cast<int>(m.wparam) != 0, *name->value);
                }
            }
            return 0;
        case meeting::kDockStateChanged:
            if (control_) control_->OnDockedStateChanged(m.wparam != 0);
            return 0;
        case meeting::kRestore:
            if (ControlHasMovie()) control_->RestoreAppWindow(m.lparam > 0);
            return 0;
        case meeting::kMinimize:
            if (ControlHasMovie()) control_->MinimizeAppWindow(m.lparam > 0);
            return 0;
        case meeting::kCameraSetupClosed:
            if (control_) control_->NotifyVideoControl();
            return 0;
        case meeting::kOkCancelClosed:
            dialogs_.OnOkCancelClosed(m.wparam);
            return 0;
        default:
            return std::nullopt;
    }
}

// ---- the second start

bool ZederidWnd::OnCopyData(const std::u16string& text16) {
    // The override may settle the text with its own yes or no; an empty result leaves it to the
    // code below.
    if (setup_.copyDataOverride) {
        if (auto taken = setup_.copyDataOverride(text16)) return *taken;
    }
    std::string text;
    try {
        text = plat::text::Utf16ToUtf8(text16);
    } catch (const std::exception& e) {
        LogError("[multiinstance] OnCopyData: the text is no valid UTF-16: %s", e.what());
        return false;
    }
    // The text counts up to its first NUL.
    text = text.substr(0, text.find('\0'));
    // sizeof also counts the array's closing NUL, which the text does not hold.
    const std::size_t prefix = sizeof kMultiInstancePrefix - 1;
    // Texts without the prefix are taken as Lync requests, and the sender is told false whether or
    // not the request could be used.
    if (text.compare(0, prefix, kMultiInstancePrefix) != 0) {
        OnLyncRequest(text);
        return false;
    }
    LogInfo("[multiinstance] OnCopyData received %s", MaskQueries(text).c_str());
    // A closing client would take the link and end with it, unopened: the
    // second start, told no, goes on and opens it itself.
    if (setup_.controller && setup_.controller->IsClosing()) {
        LogInfo("[multiinstance] The client is closing; the command line is left to the new start");
        return false;
    }
    // Yes means that this client has taken the text, not that a meeting was opened:
    // OnMessageReceived may also just return or ask the user.
    OnMessageReceived(text.substr(prefix));
    if (const plat::ui::WindowId window = window_) plat::ui::Activate(window);
    return true;
}

void ZederidWnd::OnLyncRequest(const std::string& text) {
    LogInfo("[lync] OnCopyData received %s", MaskQueries(text).c_str());
    static const char kContacts[] = "Contacts=";
    static const char kUser[] = "lyncUser=sip:";
    const std::size_t contactsAt = text.find(kContacts);
    const std::size_t contactsEnd =
        contactsAt == std::string::npos ? std::string::npos : text.find('"', contactsAt + sizeof kContacts - 1);
    // Covers a missing key as well as a missing closing quote, so the length below cannot
    // underflow. For "Contacts=ab" followed by a quote, the key is at 0 and the quote at 11: 11 -
    // 0 - 9 = 2 characters, "ab". An empty list passes.
    if (contactsEnd == std::string::npos) {
        LogError("[lync] Failed to parse contacts. Invalid command arguments %s", MaskQueries(text).c_str());
        return;
    }
    const std::string contacts =
        text.substr(contactsAt + sizeof kContacts - 1, contactsEnd - contactsAt - (sizeof kContacts - 1));
    const std::size_t userAt = text.find(kUser);
    const std::size_t userStart = userAt == std::string::npos ? std::string::npos : userAt + sizeof kUser - 1;
    const std::size_t userEnd = userStart == std::string::npos ? std::string::npos : text.find_first_of("\"&", userStart);
    // The name must end in a quote or "&" and hold at least one character; unlike the contacts, an
    // empty one is refused.
    if (userEnd == std::string::npos || userEnd == userStart) {
        LogError("[lync] Failed to parse lync user. Invalid command arguments %s", MaskQueries(text).c_str());
        return;
    }
    const std::string user = text.substr(userStart, userEnd - userStart);
    if (control_) {
        control_->ProcessLyncRequest(user, contacts);
    } else {
        LogInfo("[lync] There is no flashControl_ object - NOT IMPLEMENTED");
    }
}

// Decides what a second start's command line does, in fixed order: reload when the web UI is
// neither loaded nor connected, switch at once for a "saml_url=", come forward for the same
// meeting, otherwise ask the user. The order matters, as each later test relies on the earlier
// returns.
void ZederidWnd::OnMessageReceived(const std::string& commandLine) {
    LogInfo("message_received_callback");
    IGUI* gui = setup_.gui;
    if (!gui || !gui->HasZederidWnd()) {
        LogInfo("message_received_callback returning no !gui or !gui->HasZederidWnd()");
        return;
    }
    const std::shared_ptr<IGuiController>& controller = setup_.controller;
    // "-1" stands for no active meeting. Without a controller active is therefore false below, and
    // the host value is not looked at.
    const std::string meetingUrl = controller ? controller->GetZederidUrl() : std::string("-1");
    const bool host = controller ? controller->IsHost() : true;
    const bool loaded = gui->IsFlashLoaded();
    if (!loaded) {
        LogDebug("GUI is not loaded.");
        if (!controller || !controller->HasUiConnection()) {
            LogInfo("No primary connection to Flash.");
            ReloadFlashWithCommandLine(commandLine);
            return;
        }
    }
    // Tested before the comparison, so such a link reloads the web UI even when it names the
    // meeting already running.
    if (commandLine.find("saml_url=") != std::string::npos) {
        LogDebug("Found saml_url just reload Flash");
        EndSessionAndReload(commandLine);
        return;
    }
    const bool empty = commandLine.empty();
    // Two lines without a meeting path also compare equal. With "-1" as the meeting and a line
    // holding neither "norv" nor "app", both parse to empty parts, so the window just comes
    // forward.
    if (empty || IsSameZederidCommandLine(meetingUrl, commandLine)) {
        LogDebug(empty ? "The command line is empty." : "Active Zederid URL is equal to the command line.");
        if (loaded) BringForward();
        return;
    }
    std::string meetingId;
    GetZederidIdFromCommandLine(commandLine, meetingId);

    const bool active = meetingUrl != "-1";
    // Here the web UI has a connection but is not loaded, as the case without one has returned
    // above. There is nothing to bring forward, so the question comes alone.
    if (active && !loaded) {
        LogDebug("There is an active meeting. Flash is not loaded.");
        ShowDialog({kTitle, kLeaveText, "Yes", "No"}, commandLine);
        return;
    }
    LogDebug(active ? "There is an active meeting. Flash is loaded. Bring Flash to top."
                    : "There is no active meeting. Flash is loaded. Bring Flash to top.");
    BringForward();
    // A link with a first part but no second, such as "norv/x", differs from the running meeting
    // and yet names no id; no question is asked for it.
    if (meetingId.empty()) return;
    LogDebug("Trying to join another meeting.");
    if (!active) {
        ShowDialog({"Join Zederid: #" + meetingId, kJoinText, "Join Zederid", "Cancel"}, commandLine);
    } else if (host) {
        ShowDialog({kConflictTitle, kConflictHosting, "End Zederid", "Cancel"}, commandLine);
    } else {
        ShowDialog({kConflictTitle, kConflictAttending, "Exit Zederid", "Cancel"}, commandLine);
    }
}

void ZederidWnd::ShowDialog(DialogTexts texts, const std::string& commandLine) {
    const plat::ui::WindowId window = window_;
    // Holds copies of the window id and the command line, so it does not depend on this object
    // when the user answers.
    auto action = [window, commandLine] {
        // Runs on the dialog's thread; the switch belongs to the window's.
        auto m = MakeMessage(kMsgSwitchMeeting);
        m.payload = std::make_unique<TextPayload>(commandLine);
        plat::ui::Post(window, std::move(m));
    };
    // Closed dialogs are swept out first, so a link refused earlier can be asked about again.
    // erase returns the next entry, which keeps the loop's iterator valid.
    for (auto it = asking_.begin(); it != asking_.end();) {
        it = dialogs_.IsOpen(it->second) ? std::next(it) : asking_.erase(it);
    }
    // The same launch again (a double click on the meeting's link) while its
    // question is still open: a second dialog would, answered too, end and
    // reload the web UI a second time.
    if (asking_.count(commandLine) != 0) {
        LogDebug("The same command line is being asked about already.");
        return;
    }
    // Copied before the texts are moved into the dialog. Different command lines may have their
    // questions open side by side.
    lastDialog_ = texts;
    asking_[commandLine] = dialogs_.Open(std::make_shared<COKCancelDialog>(std::move(texts.title), std::move(texts.message),
                                                    std::move(texts.ok), std::move(texts.cancel), std::move(action)));
}

// Asks the web UI to end its session and reloads with the new link once it answers or
// kTerminateTimeout has passed. The timer and the callback share one PendingSwitch, whose done
// flag lets a single one of them reload. Without a controller nothing is requested and the timer
// alone brings the reload.
void ZederidWnd::EndSessionAndReload(const std::string& commandLine) {
    auto pending = std::make_shared<PendingSwitch>();
    pending->commandLine = commandLine;
    pendingSwitch_ = pending;
    // The fallback first, so that a quick answer can stop it.
    if (timers_) timers_->Set(kTerminateTimerId, kTerminateTimeout);
    if (!setup_.controller) return;
    LogDebug("RegisterActionCallback PL_TERMINATE_FLASH_SESSION");
    LogDebug("SendPlTerminateFlashSession");
    const plat::ui::WindowId window = window_;
    IGUI* gui = setup_.gui;
    std::shared_ptr<IGuiController> controller = setup_.controller;
    // Captures no this, since the answer may come when the window object is gone; the shared
    // pointers keep the controller and the pending switch alive until then. gui is a plain pointer
    // and must outlive the callback.
    controller->RequestTerminateFlashSession([pending, window, gui, controller] {
        // Whichever of the answer and the timer comes first reloads; a
        // second reload would throw away the web UI the first one loads.
        if (pending->done.exchange(true)) return;
        LogDebug("terminate_flash_session_callback");
        ReloadUi(controller.get(), gui, window, pending->commandLine);
        plat::ui::Post(window, MakeMessage(kMsgSwitchDone));
    });
}

void ZederidWnd::ReloadFlashWithCommandLine(const std::string& commandLine) {
    // Reloads without a terminate request: used when the web UI has no connection to answer on, or
    // has let its time run out.
    ReloadUi(setup_.controller.get(), setup_.gui, window_, commandLine);
}

}  // namespace sswtl
