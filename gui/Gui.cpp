/*
 * Builds the parts of the GUI thread, runs their message loop and takes them down again, while
 * calls from other threads reach those parts mostly as window messages. Run makes the loop window,
 * the meeting window, the bar and the update check in that order, loops until a quit arrives and
 * then undoes them. The meeting window and the bar are each held twice: as an object under
 * partsMutex_ for direct calls, and as an atomic window handle that the posting operations read
 * without a lock. Sharing events pass through a small state machine that combines the bar's state,
 * the share's own suspension and the remote controller's name.
 */
#include "gui/Gui.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "app/CommandLineOptions.h"
#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IControlBar.h"
#include "gui/IGuiController.h"
#include "gui/IMeetingWindow.h"
#include "gui/IUpdateCheck.h"
#include "gui/PlainBar.h"
#include "gui/TrayGui.h"
#include "gui/Updater.h"
#include "gui/ZederidWnd.h"
#include "log/Log.h"
#include "platform/Window.h"
#include "platform/MessageQueue.h"

namespace sswtl {
namespace {

// To the loop window: run the payload's function on the GUI thread.
constexpr std::uint32_t kMsgRunOnGuiThread = UserMsg(0x100);

using FunctionPayload = plat::ui::ValuePayload<std::function<void()>>;

}  // namespace

// Runs work for the GUI thread that other threads hand to it.
class Gui::LoopWindow : public plat::ui::WindowHandler {
public:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
        if (m.id == kMsgRunOnGuiThread) {
            // The cast gives null for a missing payload or one of another type; the message then
            // counts as handled and nothing runs.
            if (auto* fn = dynamic_cast<FunctionPayload*>(m.payload.get())) fn->value();
            return 0;
        }
        return std::nullopt;
    }
};

// Delegates with a null tray so that the defaults are in place first, then overrides them. The
// controller is copied into the delegate call, and the tray is made from the stored controller_,
// not from the parameter.
Gui::Gui(std::shared_ptr<IGuiController> controller, bool appshare, Parts parts)
    : Gui(controller, nullptr, appshare) {
    // An empty factory in parts leaves the default set by the delegate constructor.
    if (parts.makeMeetingWindow) makeMeetingWindow_ = std::move(parts.makeMeetingWindow);
    if (parts.makeBar) makeBar_ = std::move(parts.makeBar);
    if (parts.makeUpdateCheck) makeUpdateCheck_ = std::move(parts.makeUpdateCheck);
    // The tray GUI's windows belong to the thread that will run the loop.
    tray_ = parts.makeTray ? parts.makeTray(controller_) : std::make_shared<GUI>(controller_, TrayServices{});
}

// guiThread_ starts as the constructing thread, so OnGuiThread has a thread to compare with before
// Run; Run sets it again to its own.
Gui::Gui(std::shared_ptr<IGuiController> controller, std::shared_ptr<IGUI> tray, bool /*appshare*/)
    : controller_(std::move(controller)), guiThread_(std::this_thread::get_id()), tray_(std::move(tray)) {
    makeMeetingWindow_ = DefaultMeetingWindowFactory();
    // The tray's hidden window is no X window, so the bar stands alone.
    makeBar_ = [](Gui&, WindowHandle) -> std::shared_ptr<IControlBar> { return PlainBar::Create(0); };
    // Null options are allowed here: the updater then gets an empty URL and does not skip the
    // update.
    makeUpdateCheck_ = [](WindowHandle notify, CommandLineOptions* options) -> std::unique_ptr<IUpdateCheck> {
        return std::make_unique<Updater>(notify, options ? options->url() : std::string(),
                                         options && options->SkipUpdate(), Updater::ClientEnvironment());
    };
}

Gui::~Gui() {
    LogTrace("~Gui()");
    // A destructor is noexcept by default, so an exception that left it would end the process.
    try {
        Teardown();
        // Teardown clears meeting_ when it had a meeting window object. A handle still set here
        // came from AttachWindows, and its window is asked to close.
        const WindowHandle meeting = meeting_.exchange(0);
        if (meeting && plat::ui::IsWindow(meeting)) plat::ui::Send(meeting, MakeMessage(plat::ui::kMsgClose));
        std::shared_ptr<IGUI> tray;
        {
            // The tray is moved out under the lock and destroyed after it, so a tray whose
            // destructor calls back into Tray() finds null instead of a held mutex.
            std::lock_guard<std::mutex> lock(trayMutex_);
            tray = std::move(tray_);
        }
        tray.reset();
        closedTray_.reset();
    } catch (const std::exception&) {
        LogError("~Gui() exception");
    } catch (...) {
        LogError("~Gui() exception");
    }
}

Gui::MeetingWindowFactory Gui::DefaultMeetingWindowFactory(FlashControlFactory makeControl) {
    // makeControl is captured by value, so the factory stays usable after this function returns
    // and can be called repeatedly.
    return [makeControl](Gui& gui, const std::shared_ptr<IGuiController>& controller, CommandLineOptions* options,
                         WindowHandle owner) -> std::shared_ptr<IMeetingWindow> {
        ZederidWnd::Setup setup;
        setup.makeControl = makeControl;
        setup.controller = controller;
        // The window gets a plain pointer to the Gui, and the override below a reference, so this
        // Gui must outlive the window's use of both.
        setup.gui = &gui;
        setup.options = options;
        setup.owner = owner;
        // A handler set for the hand-overs takes them before the window.
        setup.copyDataOverride = [&gui](const std::u16string& text) -> std::optional<bool> {
            CopyDataHandler handler;
            {
                // The handler is copied under the lock and called after its release, so it may
                // itself call SetCopyDataHandler without a deadlock.
                std::lock_guard<std::mutex> lock(gui.copyDataMutex_);
                handler = gui.copyDataHandler_;
            }
            // No value means that nobody here took the text, which differs from a handler's false,
            // an answer in its own right.
            if (!handler) return std::nullopt;
            return handler(text);
        };
        return ZederidWnd::Create(std::move(setup));
    };
}

void Gui::SetMeetingWindowFactory(MeetingWindowFactory factory) { makeMeetingWindow_ = std::move(factory); }
void Gui::SetBarFactory(BarFactory factory) { makeBar_ = std::move(factory); }
void Gui::SetUpdateCheckFactory(UpdateCheckFactory factory) { makeUpdateCheck_ = std::move(factory); }

// Sets the handles alone. Meeting() and Bar() stay null, so operations that post or send to a
// handle work, while those that call the objects, such as IsFlashLoaded or HoldBarVisible, do
// nothing or give their empty answer.
void Gui::AttachWindows(WindowHandle meeting, WindowHandle bar) {
    meeting_ = meeting;
    bar_ = bar;
}

void Gui::SetCopyDataHandler(CopyDataHandler handler) {
    std::lock_guard<std::mutex> lock(copyDataMutex_);
    copyDataHandler_ = std::move(handler);
}

// Stored as an atomic count of milliseconds, because Close may read it on another thread.
void Gui::SetCloseDelay(std::chrono::milliseconds delay) { closeDelayMs_ = delay.count(); }

// Returns a copy of the pointer, which keeps the tray alive through the caller's use of it even if
// Close empties tray_ meanwhile. Meeting() and Bar() work the same way.
std::shared_ptr<IGUI> Gui::Tray() {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return tray_;
}

std::shared_ptr<IMeetingWindow> Gui::Meeting() {
    std::lock_guard<std::mutex> lock(partsMutex_);
    return meetingWindow_;
}

std::shared_ptr<IControlBar> Gui::Bar() {
    std::lock_guard<std::mutex> lock(partsMutex_);
    return barObject_;
}

std::shared_ptr<IControlBar> Gui::GetFancyGui() { return Bar(); }

void Gui::OnGuiThread(std::function<void()> fn, bool wait) {
    // Running at once matters for wait as well as speed: a call from the GUI thread needs no loop
    // window and works during setup and teardown.
    if (std::this_thread::get_id() == guiThread_) {
        fn();
        return;
    }
    const WindowHandle loop = loopWindow_;
    // Without a loop window fn is dropped silently and wait has no effect, so a caller can't take
    // a return as proof that fn ran.
    if (!loop) return;
    auto m = MakeMessage(kMsgRunOnGuiThread);
    // A posted fn runs after this call has returned, so it must own what it uses. Capturing this
    // or locals by reference suits only a caller that waits.
    m.payload = std::make_unique<FunctionPayload>(std::move(fn));
    // A loop that ends meanwhile answers a waiting sender at once.
    if (wait) {
        plat::ui::Send(loop, std::move(m));
    } else {
        plat::ui::Post(loop, std::move(m));
    }
}

void Gui::DestroyBar() {
    std::shared_ptr<IControlBar> bar;
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        // Moving the object out makes a second call harmless: it finds null and destroys nothing.
        // Both Close and Teardown can get here for the same bar.
        bar = std::move(barObject_);
    }
    // The handle is cleared before the window goes, so that later PostToBar and SetBarState calls
    // stop addressing it.
    bar_ = 0;
    if (bar) bar->DestroyWindow();
}

void Gui::Teardown() {
    DestroyBar();
    std::shared_ptr<IMeetingWindow> meeting;
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        meeting = std::move(meetingWindow_);
    }
    if (meeting) {
        // Cleared only together with an object; a handle from AttachWindows is left for the
        // destructor to close.
        meeting_ = 0;
        meeting->Teardown();
    }
}

void Gui::PostToMeeting(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam,
                        std::unique_ptr<plat::ui::Payload> payload) {
    const WindowHandle meeting = meeting_;
    // Without a meeting window the request is dropped, and the payload is freed as the parameter
    // goes out of scope.
    if (!meeting) return;
    auto m = MakeMessage(id, wparam, lparam);
    m.payload = std::move(payload);
    // A gone window frees the payload with the message.
    plat::ui::Post(meeting, std::move(m));
}

void Gui::PostToBar(std::uint32_t id, std::uintptr_t wparam) {
    const WindowHandle bar = bar_;
    if (bar) plat::ui::Post(bar, MakeMessage(id, wparam));
}

// ---- bar state and names

void Gui::SetBarState(int state) {
    if (state == BAR_PAUSED) {
        // The tray has no pause of its own here: it is told of a suspension, even when there is no
        // bar to show the state.
        if (auto tray = Tray()) tray->OnSharingEvent(SHARING_SUSPENDED);
    }
    const WindowHandle bar = bar_;
    if (!bar) return;
    // Stored before the send, so that a bar that asks for the state while handling the message
    // gets the new one.
    barState_ = state;
    plat::ui::Send(bar, MakeMessage(bar::kSetState, static_cast<std::uintptr_t>(state)));
}

int Gui::GetBarState() {
    if (!bar_) throw std::runtime_error("No fancy_");
    return barState_;
}

int Gui::BarStateOrIdle(const char* operation) {
    try {
        return GetBarState();
    } catch (const std::exception& e) {
        // Events can arrive before the bar exists; they must not end the
        // caller's thread.
        LogDebug("%s: %s; taking the bar as idle", operation, e.what());
        return BAR_IDLE;
    }
}

std::string Gui::GetDisplayedName() {
    std::lock_guard<std::mutex> lock(nameMutex_);
    // A remote controller's name goes before the sharer's. With "Ann" controlling the result is
    // "Ann"; once that name is cleared it is the sharer's name again.
    return controllerName_.empty() ? sharerName_ : controllerName_;
}

bool Gui::HasController() {
    std::lock_guard<std::mutex> lock(nameMutex_);
    return !controllerName_.empty();
}

void Gui::SetSharerName(std::string name) {
    std::lock_guard<std::mutex> lock(nameMutex_);
    sharerName_ = std::move(name);
}

// ---- the GUI thread

void Gui::Run(CommandLineOptions* options) {
    LogTrace("Gui::Run()");
    guiThread_ = std::this_thread::get_id();
    // Shutdown's own close comes after this: its delay would hold the exit.
    struct Ended {
        std::atomic<bool>& flag;
        // The destructor sets the flag on every way out of Run, including the early returns after
        // a failed creation. Being declared before loopWindow, it fires after loopWindow is gone.
        ~Ended() { flag = true; }
    } ended{runEnded_};
    // The loop's own window: hand-overs, work for the GUI thread and quits
    // from other threads reach the loop through it.
    LoopWindow loopWindow;
    const WindowHandle self = plat::ui::Create(&loopWindow);
    // Published before the factories run, so that a quit or work handed over during setup is
    // queued for the loop.
    loopWindow_ = self;
    auto endLoopWindow = [this, self] {
        // The handle is cleared first so that other threads stop using it. The window must be
        // destroyed before Run returns, because its handler is a local of Run.
        loopWindow_ = 0;
        plat::ui::Destroy(self);
    };

    // This copy lasts for all of Run, so the updater can still be detached from the tray after
    // Close has emptied tray_.
    const std::shared_ptr<IGUI> tray = Tray();
    const WindowHandle owner = tray ? tray->GetMainWindow() : 0;
    LogDebug("Creating meeting wnd with parent %d", static_cast<int>(owner));
    std::shared_ptr<IMeetingWindow> meeting =
        makeMeetingWindow_ ? makeMeetingWindow_(*this, controller_, options, owner) : nullptr;
    if (!meeting || !plat::ui::IsWindow(meeting->Window())) {
        LogError("Failed to create the Flash window. Error %d", errno);
        // The meeting window is not stored in meetingWindow_ yet, so Teardown of this class would
        // not find it; the object is torn down directly.
        if (meeting) meeting->Teardown();
        endLoopWindow();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        meetingWindow_ = meeting;
    }
    meeting_ = meeting->Window();

    std::shared_ptr<IControlBar> bar = makeBar_ ? makeBar_(*this, owner) : nullptr;
    if (!bar || !plat::ui::IsWindow(bar->Window())) {
        LogError("Fancy GUI creation failed. Error %d", errno);
        // The bar is not stored yet and is destroyed by hand, whereas the meeting window is
        // already stored and goes with Teardown.
        if (bar) bar->DestroyWindow();
        Teardown();
        endLoopWindow();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        barObject_ = bar;
    }
    bar_ = bar->Window();

    // Kept as a plain pointer for OnUpdaterFinished, so the options must live as long as that can
    // be called.
    options_ = options;
    updateCheck_ = makeUpdateCheck_ ? makeUpdateCheck_(owner, options) : nullptr;
    if (updateCheck_) {
        if (tray) tray->SetUpdater(updateCheck_->GetUpdater());
        updateCheck_->Start();
    }
    // Has to follow the assignment of bar_, since SetBarState does nothing to the bar without a
    // handle.
    SetBarState(BAR_IDLE);

    // A lost X server ends the loop (the desktop layer quits it); the log
    // says why.
    plat::ui::SetDisplayLostHandler([](const std::string& display) {
        LogError("Gui::Run: lost the connection to the X server %s; closing the GUI", display.c_str());
    });
    // A close that came before the loop window existed had nothing to post
    // to; the loop must not start then, or nothing would ever end it.
    if (quitRequested_.load()) {
        LogInfo("Gui::Run: closed before the loop started");
    } else {
        plat::ui::RunLoop();
    }
    plat::ui::SetDisplayLostHandler(nullptr);

    if (controller_) controller_->NotifyEnded();
    LogInfo("Exit Norv Zederid");
    // From here on work handed over by other threads is dropped, so a Close that comes now doesn't
    // wait for a loop that has ended; the Teardown below removes the bar instead.
    endLoopWindow();
    if (updateCheck_) {
        updateCheck_->Stop(true);
        // The tray must forget the updater before reset destroys it, or it would keep a dangling
        // pointer.
        if (tray) tray->SetUpdater(nullptr);
        updateCheck_.reset();
    }
    // Nothing serves the windows any more; open dialogs end as Cancel.
    Teardown();
}

void Gui::Close() {
    // The wait blocks the calling thread. It also applies when Run has not started, since
    // runEnded_ is still false then.
    if (!runEnded_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs_.load()));
    std::shared_ptr<IGUI> tray;
    {
        std::lock_guard<std::mutex> lock(trayMutex_);
        // After the swap Tray() returns null, so the forwarding operations no longer reach the
        // tray and a second Close skips it.
        tray.swap(tray_);
    }
    if (tray) {
        tray->Close();
        // Its windows live on the GUI thread; the object goes with this one.
        std::lock_guard<std::mutex> lock(trayMutex_);
        closedTray_ = tray;
    }
    // The bar's kit has no locks: its window goes on the GUI thread.
    if (Bar()) {
        // Capturing this is fine because the call waits for the loop to run it.
        OnGuiThread([this] { DestroyBar(); }, true);
    } else {
        // Without a bar object a handle can only come from AttachWindows. The exchange takes it
        // out in one step, so that two callers can't both destroy it.
        const WindowHandle bar = bar_.exchange(0);
        if (bar && plat::ui::IsWindow(bar)) plat::ui::Destroy(bar);
    }
    const WindowHandle meeting = meeting_;
    // Sent, not posted, so the window has dealt with the request before Close goes on.
    if (meeting && plat::ui::IsWindow(meeting)) plat::ui::Send(meeting, MakeMessage(meeting::kCloseForGood));
    // Without a tray GUI or a meeting window nobody else ends the loop.
    if (!tray && !meeting) QuitLoop();
}

void Gui::QuitLoop() {
    // Flag first, window second; Run publishes the window first and reads
    // the flag second, so one of the two always sees the other.
    quitRequested_.store(true);
    if (const WindowHandle loop = loopWindow_) plat::ui::PostQuitTo(loop, 0);
}

void Gui::QuitNotification() {
    LogInfo("WtlGUI::QuitNotification");
    // One party gets the request: the meeting window if there is one, else the tray, else the loop
    // itself.
    if (meeting_) {
        PostToMeeting(plat::ui::kMsgClose);
        return;
    }
    if (auto tray = Tray()) {
        tray->Close();
        return;
    }
    // Nobody else is left to end the loop.
    QuitLoop();
}

// ---- forwarded to the tray GUI

void Gui::ShowDialog(std::unique_ptr<ActionRequest> request) {
    if (auto tray = Tray()) tray->ShowDialog(std::move(request));
}

void Gui::ClearAlert(std::unique_ptr<ActionRequest> request) {
    if (auto tray = Tray()) tray->ClearAlert(std::move(request));
}

void Gui::RefreshTrayIcon() {
    if (auto tray = Tray()) tray->RefreshTrayIcon();
}

void Gui::SetSharedArea(SharedArea area, WindowHandle window) {
    if (auto tray = Tray()) tray->SetSharedArea(area, window);
}

bool Gui::GetSharedArea(SharedArea* area, WindowHandle* window) {
    auto tray = Tray();
    // Without a tray the answer is false and both outputs are left untouched.
    return tray && tray->GetSharedArea(area, window);
}

void Gui::BringSharedWindowToFront() {
    if (auto tray = Tray()) tray->BringSharedWindowToFront();
}

void Gui::ShowShareMenu(int x, int y, WindowHandle owner) {
    if (auto tray = Tray()) tray->ShowShareMenu(x, y, owner);
}

void Gui::CheckForUpdates() {
    if (auto tray = Tray()) tray->CheckForUpdates();
}

// ---- sharing state

void Gui::OnSharingEvent(int event) {
    // A pause hides a suspension but does not end it.
    if (event == SHARING_SUSPENDED) {
        // Recorded before the pause check below, so that events ignored during a pause still
        // count. If the bar is paused and SHARING_SUSPENDED arrives, it is dropped but the flag
        // stays true, and a later UNPAUSED_BY_WEB ends in BAR_SUSPENDED. Had SHARING_STARTED come
        // last, the unpause would lead to BAR_SHARING or BAR_CONTROLLED.
        shareSuspended_ = true;
    } else if (event == SHARING_STARTED || event == SHARING_STOPPED || event == SHARING_IDLE) {
        shareSuspended_ = false;
    }
    const int state = BarStateOrIdle("OnSharingEvent");
    if (state == BAR_PAUSED &&
        (event == SHARING_STARTED || event == SHARING_SUSPENDED || event == REMOTE_CONTROL_STARTED)) {
        LogWarning("Ignoring suspend/resume/remote-control event because I'm in paused state!");
        // Returns before the tray is told, so the tray and the bar both keep showing the pause.
        return;
    }
    // The web UI's unpause returns the tray and the bar to that suspension.
    if (event == UNPAUSED_BY_WEB && shareSuspended_) event = SHARING_SUSPENDED;
    // The tray gets the event after the rewrite above, so an unpause during a suspension reaches
    // it as SHARING_SUSPENDED.
    if (auto tray = Tray()) tray->OnSharingEvent(event);
    switch (event) {
        case SHARING_IDLE:
        case SHARING_STOPPED:
            SetBarState(BAR_IDLE);
            break;
        case SHARING_STARTED:
        case UNPAUSED_BY_WEB:
            // A controller's name may have been set during the pause without changing the state,
            // so the name decides here which state to return to.
            SetBarState(HasController() ? BAR_CONTROLLED : BAR_SHARING);
            BringSharedWindowToFront();
            break;
        case SHARING_SUSPENDED:
            SetBarState(BAR_SUSPENDED);
            break;
        case REMOTE_CONTROL_STARTED:
            SetBarState(BAR_CONTROLLED);
            break;
        case PAUSED_BY_WEB:
            // SetBarState adds a SHARING_SUSPENDED for the tray, which therefore gets
            // PAUSED_BY_WEB first and the suspension second.
            SetBarState(BAR_PAUSED);
            break;
        default:
            break;
    }
}

void Gui::SetRemoteController(const std::string& name) {
    if (auto tray = Tray()) tray->SetRemoteController(name);
    // Without a bar the tray alone is told; the stored name stays as it was.
    if (!bar_) return;
    const int state = barState_;
    int newState = state;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        // An unchanged name needs neither a new state nor a refresh.
        if (name == controllerName_) return;
        controllerName_ = name;
        // Only sharing and controlled swap with the name. In BAR_SHARING the name "Ann" gives
        // BAR_CONTROLLED, and an empty name leads back. In a paused or suspended bar the name is
        // stored and the state stays.
        if (name.empty() && state == BAR_CONTROLLED) newState = BAR_SHARING;
        if (!name.empty() && state == BAR_SHARING) newState = BAR_CONTROLLED;
    }
    // Called after nameMutex_ is released: SetBarState waits for the bar's window, and a bar that
    // asked for GetDisplayedName meanwhile would otherwise deadlock.
    SetBarState(newState);
    PostToBar(bar::kRefresh);
}

void Gui::ClearRemoteController() {
    if (auto tray = Tray()) tray->ClearRemoteController();
    // The empty name means no controller; this call also takes a controlled bar back to
    // BAR_SHARING.
    SetRemoteController(std::string());
}

void Gui::Pause() {
    if (controller_) controller_->PauseFromGui(false);
    SetBarState(BAR_PAUSED);
}

void Gui::Resume() {
    if (auto tray = Tray()) tray->BringSharedWindowToFront();
    // Resuming takes two steps. From BAR_PAUSED it goes to BAR_SUSPENDED and tells the controller;
    // a Resume in BAR_SUSPENDED then asks for the sharing itself. In other states, or without a
    // bar, it stops after bringing the shared window to the front.
    const int state = BarStateOrIdle("Resume");
    if (state == BAR_PAUSED) {
        SetBarState(BAR_SUSPENDED);
        if (controller_) controller_->ResumeFromGui(false);
    } else if (state == BAR_SUSPENDED) {
        if (controller_) controller_->RequestResumeSharing();
    }
}

// ---- the bar

void Gui::RefreshBar() { PostToBar(bar::kRefresh); }
// Closing and minimizing share one message; the first argument tells them apart, 1 for closed and
// 0 for minimized.
void Gui::OnSharedWindowClosed() { PostToBar(bar::kSharedWindowGone, 1); }
void Gui::OnSharedWindowMinimized() { PostToBar(bar::kSharedWindowGone, 0); }
IGUI::WindowHandle Gui::GetMainWindow() { return bar_; }
// The bar's keep-visible count and balloon belong to the GUI thread.
void Gui::HoldBarVisible() {
    // The lambda holds its own reference, so the bar object lives until the posted call has run,
    // even if DestroyBar comes first.
    if (auto bar = Bar()) OnGuiThread([bar] { bar->HoldVisible(); }, false);
}

void Gui::ReleaseBarVisible() {
    if (auto bar = Bar()) OnGuiThread([bar] { bar->ReleaseVisible(); }, false);
}

void Gui::ShowShareMenuFromBar() { PostToBar(bar::kShowShareMenu); }

void Gui::ShowFirstRunBalloon(bool show) {
    if (auto bar = Bar()) OnGuiThread([bar, show] { bar->SetExpanded(show); }, false);
}

// ---- the meeting window

std::uint32_t Gui::GetVideoFrameMsgId() { return kVideoFrameMsg; }
std::uint32_t Gui::GetKillVideoFrameMsgId() { return kKillVideoFrameMsg; }
bool Gui::IsFlashLoaded() {
    auto meeting = Meeting();
    return meeting && meeting->IsFlashLoaded();
}
bool Gui::HasZederidWnd() { return meeting_ != 0; }
IGUI::WindowHandle Gui::GetZederidWindow() { return meeting_; }
void Gui::ShowZederidWindow() { PostToMeeting(meeting::kShow); }

void Gui::SetVideoCoordinates(bool show, int x, int y, int width, int height) {
    // Uses the same message as ShowVideoWindow, which sends it without a rectangle.
    PostToMeeting(meeting::kVideo, show ? 1 : 0, 0, std::make_unique<VideoRectPayload>(VideoRect{x, y, width, height}));
}

void Gui::ShowVideoWindow(bool show) { PostToMeeting(meeting::kVideo, show ? 1 : 0); }
void Gui::HideVideoWindow() { PostToMeeting(meeting::kVideo, 0); }

void Gui::ReloadFlash(const std::string& text) {
    // The payload carries its own copy of the text, as the message is handled after the caller's
    // string may be gone.
    PostToMeeting(meeting::kReload, 0, 0, std::make_unique<TextPayload>(text));
}

// The video flag travels in the second argument here, with the first left at 0.
void Gui::RestoreAppWindow(bool withVideo) { PostToMeeting(meeting::kRestore, 0, withVideo ? 1 : 0); }
void Gui::MinimizeAppWindow(bool withVideo) { PostToMeeting(meeting::kMinimize, 0, withVideo ? 1 : 0); }

void Gui::SetLaunchContext(const std::string& context) {
    // A direct call on the caller's thread, not a message; without a meeting window object the
    // context is dropped.
    if (auto meeting = Meeting()) meeting->SetLaunchContext(context);
}

IGUI::WindowHandle Gui::GetVideoControlWindow() {
    auto meeting = Meeting();
    return meeting ? meeting->VideoControlWindow() : 0;
}

int Gui::GetVideoControlWidth() {
    const WindowHandle control = GetVideoControlWindow();
    // Reads the window's current rectangle on each call; 0 stands for no control.
    return control ? static_cast<int>(plat::ui::WindowRect(control).Width()) : 0;
}

int Gui::GetVideoControlHeight() {
    const WindowHandle control = GetVideoControlWindow();
    return control ? static_cast<int>(plat::ui::WindowRect(control).Height()) : 0;
}

void Gui::DockVideo() { PostToMeeting(meeting::kDockVideo); }

void Gui::UndockVideo(const std::string& meetingId, const std::string& name, std::unique_ptr<VideoRect> rect) {
    auto payload = std::make_unique<UndockPayload>();
    // Meeting "123" and name "Ann" give the title "Zederid #: 123 | Ann".
    payload->title = "Zederid #: " + meetingId + " | " + name;
    // A null rect is passed on as null within the payload.
    payload->rect = std::move(rect);
    PostToMeeting(meeting::kUndockVideo, 0, 0, std::move(payload));
}

void Gui::ShowCameraSetup(std::shared_ptr<const CameraList> cameras, int mode) {
    PostToMeeting(meeting::kCameraSetup, 0, mode, std::make_unique<CameraListPayload>(std::move(cameras)));
}

void Gui::SetSceneSchemes(std::unique_ptr<SchemeSet> schemes) {
    PostToMeeting(meeting::kSceneSchemes, 0, 0, std::make_unique<SchemeSetPayload>(std::move(schemes)));
}

void Gui::SetSceneScheme(int result, std::unique_ptr<std::string> name) {
    PostToMeeting(meeting::kSceneScheme, static_cast<std::uintptr_t>(result), 0,
                  std::make_unique<SchemeNamePayload>(std::move(name)));
}

void Gui::CloseCameraSetup() { PostToMeeting(meeting::kCloseCameraSetup); }
void Gui::NotifyStreamingStopped() { PostToMeeting(meeting::kStreamingStopped); }
void Gui::NotifyStreamingStarted() { PostToMeeting(meeting::kStreamingStarted); }
void Gui::NotifyStreamingCapable() { PostToMeeting(meeting::kStreamingCapable); }
void Gui::NotifyDockStateChanged(bool docked) { PostToMeeting(meeting::kDockStateChanged, docked ? 1 : 0); }
void Gui::NotifyCameraSetupClosed() { PostToMeeting(meeting::kCameraSetupClosed); }

bool Gui::IsVideoDocked() {
    const WindowHandle meeting = meeting_;
    if (!meeting) return false;
    // Needs an answer, so it sends and blocks the caller until the window replies. No window, no
    // answer and a zero answer all count as not docked.
    const auto answer = plat::ui::Send(meeting, MakeMessage(meeting::kIsVideoDocked));
    return answer && *answer != 0;
}

void Gui::OnUpdaterFinished() {
    CommandLineOptions* options = options_;
    // options_ is null until Run has made its windows, so an earlier call does nothing.
    if (!options || !options->ShowZederidWindow()) return;
    if (controller_) controller_->ClearEndWithLastConnection();
    ShowZederidWindow();
}

}  // namespace sswtl
