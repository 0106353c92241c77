/*
 * Runs the tray client's user interface on one thread. A hidden window receives the tray icon's
 * events, the menu commands and the work other threads post; a second window stands for the shared
 * application in the task list, and a third is the frame around a user-defined area. Each choice
 * of a share target goes through ApplySharedArea, which stores it, brings an application window
 * forward and tells the controller. Dialogs live in a list that OpenDialog extends and
 * RestackDialogs prunes. Exit clears running_, and from then on the hidden window leaves its
 * messages alone and queued functions are dropped.
 */
#include "gui/Updater.h"
#include "gui/UpdaterDialogs.h"
#include "gui/TrayGui.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/PrimaryMonitor.h"
#include "gui/VideoOptions.h"
#include "gui/VideoSettings.h"
#include "log/Log.h"
#include "log/LogEngine.h"
#include "platform/DisplayChangeWatch.h"
#include "platform/IconicWindow.h"
#include "platform/Menu.h"
#include "platform/Png.h"
#include "platform/Resources.h"
#include "platform/TextLayout.h"
#include "platform/TopLevelWindows.h"
#include "platform/TrayIcon.h"
#include "platform/Window.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::Message;
using plat::ui::WindowId;
using FunctionPayload = plat::ui::ValuePayload<std::function<void()>>;

// To the hidden window: run the payload's function on the GUI thread.
constexpr std::uint32_t kMsgRunOnGuiThread = plat::ui::kMsgUser + 0x101;
constexpr int kClickThroughTimer = 1;
constexpr auto kClickThroughTime = 2000ms;
constexpr int kOpenIconAttempts = 6;
constexpr std::size_t kTipCharacters = 127;
// What the frame's border is drawn in; its inside is cut away by its shape.
constexpr std::uint32_t kFrameColour = 0xFFFF69B4;
// What a dialog's bottom edge stays above.
constexpr int kDialogMargin = 20;

Message MakeMessage(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) {
    Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    return m;
}

// When the resource is missing or doesn't decode, a plain 16 x 16 square stands in, so the tray
// entry still has a picture.
plat::ui::Image LoadTrayIcon() {
    const plat::res::Bytes bytes = plat::res::Get("PNG", GUI::kIconResource);
    if (bytes) {
        if (auto image = plat::ui::DecodePng(bytes.data, bytes.size)) return *image;
    }
    return plat::ui::Image(16, 16, 0xFF2060C0);
}

}  // namespace

// The constructing thread becomes the GUI thread: its id is what OnGuiThread compares with, so the
// same thread has to call Run. If the hidden window can't be created, a quit is posted and nothing
// else is set up.
GUI::GUI(std::shared_ptr<IGuiController> controller, TrayServices services)
    : controller_(std::move(controller)),
      services_(std::move(services)),
      guiThread_(std::this_thread::get_id()),
      msgShowDialog_(plat::ui::RegisterMessage(sswtl::tray::kShowDialog)),
      msgCloseDialog_(plat::ui::RegisterMessage(sswtl::tray::kCloseDialog)),
      msgExit_(plat::ui::RegisterMessage(sswtl::tray::kExit)),
      msgClearAlert_(plat::ui::RegisterMessage(sswtl::tray::kClearAlert)),
      msgShowWindowsMenu_(plat::ui::RegisterMessage(sswtl::tray::kShowWindowsMenu)),
      area_(static_cast<SharedArea>(GetPrimaryMonitorIndex())),
      primaryIndex_(area_),
      icon_(std::make_unique<plat::ui::TrayIcon>()) {
    hidden_ = plat::ui::Create(this);
    if (!hidden_) {
        plat::ui::PostQuit(0);
        return;
    }
    screen_ = plat::ui::ScreenSize();
    const plat::ui::Size screen = screen_;
    if (plat::ui::ScreenHasColourMap()) {
      LogWarning("The X screen has a colour map (8-bit PseudoColor, say), which is not fully supported: windows are "
                 "drawn in 216 colours and see-through ones are opaque; viewers see the screen's own colours");
    }

    // Off the screen's bottom edge: only its task-list entry is ever seen.
    plat::ui::WindowSpec app;
    app.className = "Shared Application";
    app.title = "Shared Application";
    // On a 1920 x 1080 screen this is one pixel at (960, 1081), below the last visible row, 1079.
    app.rect = plat::Rect{screen.w / 2, screen.h + 1, screen.w / 2 + 1, screen.h + 2};
    app.style = plat::ui::kStyleCaption | plat::ui::kStyleAppWindow;
    sharedApp_ = plat::ui::Create(app, this);

    plat::ui::WindowSpec frame;
    frame.className = "Shared Area";
    frame.title = "Shared Area";
    frame.rect = plat::Rect{100, 100, 200, 200};
    frame.style = plat::ui::kStylePopup | plat::ui::kStyleToolWindow | plat::ui::kStyleTopmost;
    frame_ = plat::ui::Create(frame, this);
    // The timers belong to the frame's window, so they are made only once it exists, by the
    // service if one is given.
    if (frame_) frameTimers_ = services_.makeTimers ? services_.makeTimers(frame_) : WTL::MakeWindowTimers(frame_);

    UpdateTrayIcon(true);
    displayWatch_ = std::make_unique<plat::ui::DisplayChangeWatch>([this](int bits, int width, int height) {
        // A change may still be reported while the GUI is closing. Otherwise the new size is
        // stored first, then the choice follows the primary monitor, and the controller hears of
        // the change last, when both are up to date.
        if (!running_) return;
        screen_ = plat::ui::Size{width, height};
        FollowPrimaryMonitor();
        LogInfo(" GUI WM_DISPLAYCHANGE bits_per_pixel = %d,  (%d, %d)", bits, width, height);
        if (controller_) controller_->OnDisplayChange(bits, width, height);
    });
}

GUI::~GUI() {
    // The watch goes first because its callback uses this object and its controller.
    displayWatch_.reset();
    icon_->Remove();
    LogInfo("Closing GUI");
    // Released before the frame they are bound to is destroyed below.
    frameTimers_.reset();
    for (WindowId* window : {&frame_, &sharedApp_, &hidden_}) {
        if (*window) plat::ui::Destroy(*window);
        *window = 0;
    }
}

std::shared_ptr<IGUI> GUI::ControllerGui() const { return controller_ ? controller_->GetGui() : nullptr; }

// On the GUI thread fn has run by the time this returns; from any other thread it is only queued
// and runs later. Callers must therefore capture values, not references to their locals. Functions
// still queued when running_ is cleared are discarded in OnMessage.
void GUI::OnGuiThread(std::function<void()> fn) {
    if (std::this_thread::get_id() == guiThread_) {
        fn();
        return;
    }
    Message m = MakeMessage(kMsgRunOnGuiThread);
    m.payload = std::make_unique<FunctionPayload>(std::move(fn));
    plat::ui::Post(hidden_, std::move(m));
}

// ---- IGUI

void GUI::ShowDialog(std::unique_ptr<ActionRequest> request) {
    // Posted even when called on the GUI thread, so the dialog never opens inside the caller. The
    // payload owns the request until OnHidden moves it out.
    Message m = MakeMessage(msgShowDialog_);
    m.payload = std::make_unique<plat::ui::ValuePayload<std::unique_ptr<ActionRequest>>>(std::move(request));
    plat::ui::Post(hidden_, std::move(m));
}

void GUI::ClearAlert(std::unique_ptr<ActionRequest> request) {
    Message m = MakeMessage(msgClearAlert_);
    m.payload = std::make_unique<plat::ui::ValuePayload<std::unique_ptr<ActionRequest>>>(std::move(request));
    plat::ui::Post(hidden_, std::move(m));
}

void GUI::Close() {
    // Each window gets its own exit message, but only the hidden window's ends the loop; the frame
    // uses its message to stop its timer.
    for (WindowId window : {hidden_, sharedApp_, frame_}) {
        if (window) plat::ui::Post(window, MakeMessage(msgExit_));
    }
}

void GUI::Run(CommandLineOptions*) {
    LogInfo("GUI Main Loop Started");
    plat::ui::RunLoop();
    LogInfo("GUI Main Loop Stopped");
}

void GUI::OnSharingEvent(int event) {
    // Stored before the refresh, because UpdateTrayIcon reads it on the GUI thread to decide
    // whether the choice goes back to the primary monitor.
    sharingState_ = event;
    RefreshTrayIcon();
}

void GUI::RefreshTrayIcon() {
    OnGuiThread([this] { UpdateTrayIcon(false); });
}

void GUI::SetRemoteController(const std::string&) { RefreshTrayIcon(); }
void GUI::ClearRemoteController() { RefreshTrayIcon(); }

void GUI::SetSharedArea(SharedArea area, WindowHandle window) {
    OnGuiThread([this, area, window] { ApplySharedArea(area, window); });
}

bool GUI::GetSharedArea(SharedArea* area, WindowHandle* window) {
    // Area and window are read under one lock, so another thread can't get the area of one choice
    // with the window of the next.
    std::lock_guard<std::mutex> lock(choiceMutex_);
    *area = area_;
    *window = window_;
    return true;
}

void GUI::BringSharedWindowToFront() {
    OnGuiThread([this] { BringChoiceToFront(); });
}

void GUI::ShowShareMenu(int x, int y, WindowHandle owner) {
    // Has to be set before the message is sent: OpenMenu takes the owner from here, and a non-zero
    // owner gives the shorter menu.
    menuOwner_ = owner;
    plat::ui::Send(hidden_, MakeMessage(msgShowWindowsMenu_, static_cast<std::uintptr_t>(x), y));
}

void GUI::CheckForUpdates() {
    if (services_.checkForUpdates) {
        // The service's own check takes precedence and receives the updater, which may be null.
        // Without it the updater is asked directly, with an empty version if nothing supplies one.
        services_.checkForUpdates(updater_);
    } else if (Updater* updater = updater_) {
        updater->CheckNow(services_.latestPluginVersion ? services_.latestPluginVersion() : std::string());
    } else {
        LogInfo("GUI: no updater to check for updates");
    }
}

WindowId GUI::TrayIconWindow() const { return icon_->window(); }
WindowId GUI::TrayTipWindow() const { return icon_->tipWindow(); }

// ---- the tray icon

std::string GUI::MakeTrayTip(const std::string& programVersion, const std::string& flashVersion) {
    const std::string tip = "Norv Zederid(" + programVersion + ") Flash(" +
                            (flashVersion.empty() ? std::string("unknown") : flashVersion) + ")";
    return plat::ui::FirstCharacters(tip, kTipCharacters);
}

std::string GUI::TrayTip() const {
    return MakeTrayTip(services_.programVersion ? services_.programVersion() : std::string(),
                       services_.flashVersion ? services_.flashVersion() : std::string());
}

// Runs on the GUI thread, once with add set from the constructor and afterwards to change the tip
// only. Each call made while the state is SHARING_STOPPED resets the choice, so a target picked in
// that state lasts only until the next refresh.
void GUI::UpdateTrayIcon(bool add) {
    if (!hidden_) return;
    const std::string tip = TrayTip();
    // A stopped share starts again from the primary monitor.
    if (sharingState_ == SHARING_STOPPED) ApplySharedArea(static_cast<SharedArea>(GetPrimaryMonitorIndex()), 0);
    if (add) {
        icon_->Add(hidden_, kTrayIconId, LoadTrayIcon(), tip, kMsgTrayIcon);
    } else {
        icon_->Modify(tip);
    }
}

// ---- the share choice

void GUI::FollowPrimaryMonitor() {
    const int primary = GetPrimaryMonitorIndex();
    bool follow = false;
    {
        std::lock_guard<std::mutex> lock(choiceMutex_);
        // True only if the present choice is the monitor that was primary at the last check and no
        // window is chosen.
        follow = window_ == 0 && area_ == primaryIndex_;
    }
    const int state = sharingState_;
    // Outside a share the choice that was the primary monitor stays the
    // primary monitor, wherever that now is in the list.
    if (follow && primary != primaryIndex_ && (state == SHARING_IDLE || state == SHARING_STOPPED)) {
        ApplySharedArea(static_cast<SharedArea>(primary), 0);
    }
    // Updated even if the choice stays, so that the next change is compared with the present
    // primary. Example: while idle the primary goes from 0 to 1; a choice of 0 becomes 1, but a
    // choice of 2 stays 2.
    primaryIndex_ = primary;
}

void GUI::ApplySharedArea(SharedArea area, WindowHandle window) {
    // The frame belongs to a user-defined area alone, so any other choice hides it.
    if (area != USER_AREA && frame_) plat::ui::Show(frame_, plat::ui::ShowCmd::Hide);
    {
        std::lock_guard<std::mutex> lock(choiceMutex_);
        area_ = area;
        window_ = window;
    }
    // Reads the choice just stored and locks choiceMutex_ itself, which is why the lock above is
    // confined to its own block; holding it here would deadlock.
    const bool forward = BringChoiceToFront();
    if (sharedApp_) {
        if (forward) {
            plat::ui::ShowIconic(sharedApp_);
        } else {
            plat::ui::Show(sharedApp_, plat::ui::ShowCmd::Hide);
        }
    }
    if (controller_) controller_->SelectShareTarget(area, window);
}

bool GUI::BringChoiceToFront() {
    SharedArea area;
    WindowHandle window;
    GetSharedArea(&area, &window);
    if (area != APPLICATION || window == 0) return false;
    if (plat::ui::IsMinimized(window)) {
        // The window manager restores asynchronously: each attempt waits a
        // little for it before asking again.
        for (int attempt = 0; attempt < kOpenIconAttempts; ++attempt) {
            plat::ui::Show(window, plat::ui::ShowCmd::Restore);
            // Each attempt has its own deadline and the GUI thread waits meanwhile: with a pause
            // of 100 ms, six attempts can hold it for about 600 ms. The loop below looks every 5
            // ms and leaves as soon as the window is restored.
            const auto until = std::chrono::steady_clock::now() + services_.openIconPause;
            while (plat::ui::IsMinimized(window) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            // A successful restore counts as bringing the window forward; Activate is used only
            // for windows that weren't minimized.
            if (!plat::ui::IsMinimized(window)) return true;
        }
        LogError("OpenIcon failed");
        return false;
    }
    if (plat::ui::Activate(window)) return true;
    LogError("SetForegroundWindow failed");
    return false;
}

void GUI::ShareTarget(SharedArea area, WindowHandle window) {
    // The target is recorded and passed to the controller before Resume, so sharing doesn't resume
    // on the previous one.
    ApplySharedArea(area, window);
    if (auto gui = ControllerGui()) gui->Resume();
}

void GUI::ShowUserDefinedArea() {
    if (!frame_) return;
    // A third of the primary monitor, centred on it.
    const plat::Rect primary = GetPrimaryMonitorRect();
    // For a primary monitor of 1920 x 1080 at the origin, the frame is 640 x 360 with its corner
    // at (640, 360).
    const int pw = static_cast<int>(primary.Width()), ph = static_cast<int>(primary.Height());
    const int w = pw / 3, h = ph / 3;
    const int left = primary.left + (pw - w) / 2, top = primary.top + (ph - h) / 2;
    plat::ui::Place(frame_, plat::Rect{left, top, left + w, top + h}, plat::ui::ZOrder::Topmost,
                    plat::ui::kPlaceShowWindow);
    // The frame is placed, shaped and painted before it becomes the target, and its own window
    // handle is passed as the shared window.
    PaintFrame();
    ShareTarget(USER_AREA, frame_);
}

void GUI::PaintFrame() {
    const plat::Rect r = plat::ui::WindowRect(frame_);
    const int w = static_cast<int>(r.Width()), h = static_cast<int>(r.Height());
    if (w <= 0 || h <= 0) return;
    // Limited to half of each side so that opposite bands never cross: a frame 4 pixels wide gets
    // a border of at most 2. The side bands start below the top one and end above the bottom one,
    // so no band overlaps another.
    const int b = std::min({kFrameBorder, w / 2, h / 2});
    // Only the border remains of the window; what lies inside shows through.
    plat::ui::SetShape(frame_, {plat::Rect{0, 0, w, b}, plat::Rect{0, h - b, w, h}, plat::Rect{0, b, b, h - b},
                                plat::Rect{w - b, b, w, h - b}});
    plat::ui::PresentInPlace(frame_, plat::ui::Image(w, h, kFrameColour));
}

// ---- the menu

std::vector<plat::ui::MenuItem> GUI::CurrentMenu(bool full, bool withQuit, bool currentSelectable) {
    sswtl::ShareMenuState state;
    state.sharingState = sharingState_;
    GetSharedArea(&state.area, &state.window);
    state.currentSelectable = currentSelectable;
    state.full = full;
    state.withQuit = withQuit;
    const auto monitors = plat::ui::Monitors();
    state.monitorCount = static_cast<int>(monitors.size());
    state.primaryMonitor = GetPrimaryMonitorIndex();
    // Application windows are offered only during a share; idle or stopped, the costly pass over
    // the desktop's windows is skipped.
    if (state.sharingState != SHARING_IDLE && state.sharingState != SHARING_STOPPED) {
        // One pass over the windows' properties, icons included; the
        // filter and the icons read what it found.
        const auto windows = plat::ui::EnumTopLevel(plat::ui::Size{16, 16});
        plat::ui::TopLevelSnapshot snapshot(windows);
        std::vector<sswtl::WindowCandidate> candidates;
        for (const plat::ui::TopLevel& top : windows) candidates.push_back({top.id, top.title});
        // Stays empty when the service is absent, leaving ListApplications to work without that
        // test.
        std::function<bool(WindowHandle)> shareable;
        if (services_.isShareable) {
            shareable = [&](WindowHandle w) { return services_.isShareable(w, snapshot); };
        }
        // Kept in the member because OnCommand needs the very list the menu was built from: ids
        // count from 33001, so 33003 is its third entry. The GUI's own two visible windows are
        // excluded.
        applications_ = sswtl::ListApplications(candidates, {sharedApp_, frame_}, shareable,
                                                [&](WindowHandle w) { return snapshot.Icon(w); });
    } else {
        // An old list must not remain, or an application id could still lead to a window from an
        // earlier menu.
        applications_.clear();
    }
    state.applications = applications_;
    if (full) {
        state.lyncInstalled = services_.lyncInstalled && services_.lyncInstalled();
        // Integration is asked about only if Lync is installed; in the shorter menu neither
        // question is asked and both stay false.
        state.lyncIntegrated = state.lyncInstalled && services_.lyncIntegrated && services_.lyncIntegrated();
    }
    state.logLevel = norv::log::detail::g_currentLevel.load();
    const VideoSettings& video = VideoOptions::Instance();
    state.useTls = video.use_tls;
    state.useUdp = video.use_udp;
    return sswtl::BuildShareMenu(state);
}

void GUI::OpenMenu(int x, int y, bool withQuit, bool currentSelectable) {
    // Held in a local until the menu closes, so that the bar is released on the same object that
    // was told to hold it.
    auto gui = ControllerGui();
    if (gui) gui->HoldBarVisible();
    // Taken and cleared in one step, so a later menu doesn't inherit this owner.
    const WindowHandle owner = menuOwner_.exchange(0);
    // The full menu only from the tray icon, that is without an owner.
    const auto items = CurrentMenu(owner == 0, withQuit, currentSelectable);
    if (owner) plat::ui::Activate(owner);
    const int id = plat::ui::TrackPopupMenu(items, plat::Point{x, y}, owner);
    if (gui) gui->ReleaseBarVisible();
    // Zero means the menu closed without a choice. The command runs after the bar is released,
    // because it may take a while, as when a minimized window is restored.
    if (id) OnCommand(id);
}

void GUI::OnCommand(int id) {
    sswtl::ShareMenuActions actions;
    auto gui = ControllerGui();
    // Without a controller these five actions stay empty, and HandleShareMenuCommand does nothing
    // for an empty one. The lambdas hold gui by value, which keeps it alive while the command
    // runs.
    if (controller_) {
        actions.quit = [gui] {
            if (gui) gui->QuitNotification();
        };
        actions.stopSharing = [this] { controller_->RequestStopSharing(); };
        actions.checkForUpdates = [this] { CheckForUpdates(); };
        actions.pause = [gui] {
            if (gui) gui->Pause();
        };
        actions.resume = [gui] {
            if (gui) gui->Resume();
        };
    }
    actions.userDefinedArea = [this] { ShowUserDefinedArea(); };
    actions.shareTarget = [this](SharedArea area, WindowHandle window) { ShareTarget(area, window); };
    actions.setLogLevel = [](int level) {
        if (auto* engine = norv::log::LogEngine::Instance()) engine->SetLogLevel(level, "");
    };
    actions.switchVideoTransport = [] { sswtl::SwitchVideoTransport(VideoOptions::Instance()); };
    actions.installLync = [this] {
        LogInfo("LYCN INTEGRATE");
        if (services_.installLync) services_.installLync();
    };
    actions.removeLync = [this] {
        LogInfo("LYCN DESINTEGRATE");
        if (services_.removeLync) services_.removeLync();
    };
    // The sharing state is read afresh here, as it may have changed since the menu was built.
    sswtl::HandleShareMenuCommand(id, sharingState_, applications_, actions);
}

// ---- dialogs

void GUI::OpenDialog(std::unique_ptr<ActionRequest> request) {
    if (!request) return;
    if (!services_.makeDialog) {
        LogWarning("GUI: no dialog can be shown for %s %s; dropping the request", request->m_type.c_str(),
                   request->m_id.c_str());
        return;
    }
    // A page that reloads asks again for what it still waits on: the request
    // takes the place of the open dialog with its id instead of showing a
    // second one that would answer it a second time.
    if (!request->m_id.empty()) {
        for (const auto& open : dialogs_) {
            if (!open->IsOpen() || open->RequestId() != request->m_id) continue;
            LogInfo("GUI: %s %s asked again; it replaces the dialog still open", request->m_type.c_str(),
                    request->m_id.c_str());
            // Another page may have asked the same: the answer is theirs too.
            for (int connection : open->AskingConnections()) request->m_replacedConnectionIds.push_back(connection);
            // The close message is only posted, so the mark is already set when the old dialog
            // handles it.
            open->MarkCleared();
            plat::ui::Post(open->Window(), MakeMessage(plat::ui::kMsgClose));
        }
    }
    // The request is moved away here and must not be used below this line.
    std::shared_ptr<ITrayDialog> dialog = services_.makeDialog(std::move(request), hidden_);
    if (!dialog) return;
    // Listed before it is shown, so a clear or a restack that arrives later can find it.
    dialogs_.push_back(dialog);
    dialog->SetBottomLimit(screen_.h - kDialogMargin);
    dialog->Show();
}

void GUI::ClearDialog(const ActionRequest& clear) {
    for (const auto& dialog : dialogs_) {
        // An answered dialog stays listed until its end is handled; its
        // request is gone, so the clear is for one still open.
        if (!dialog->IsOpen()) continue;
        const std::string id = dialog->RequestId();
        // An empty id would match every clear request.
        if (id.empty() || clear.m_param.find(id) == std::string::npos) continue;
        // A page withdraws only its own request: another page that asked
        // the same keeps the dialog and its answer. One whose pages are all
        // gone is anyone's to clear, as its answer is anyone's.
        bool asked = false;
        bool othersWait = false;
        for (const int asker : dialog->AskingConnections()) {
            if (asker == clear.m_connectionId) {
                asked = true;
            } else if (asker >= 0 && controller_ && controller_->IsUiConnectionOpen(asker)) {
                // Only an asker with a non-negative id whose connection the controller reports
                // open counts as waiting; without a controller nobody does.
                othersWait = true;
            }
        }
        // Say connections 3 and 5 asked and both are open. A clear from 3 only releases 3 and the
        // dialog stays; a later clear from 5 closes it. A clear from 7, which never asked, leaves
        // this dialog alone and the search goes on.
        if (othersWait) {
            if (!asked) continue;
            LogInfo("GUI: %s withdrawn by connection %d; another page still waits for it", id.c_str(),
                    clear.m_connectionId);
            dialog->ReleaseAsker(clear.m_connectionId);
            return;
        }
        dialog->MarkCleared();
        plat::ui::Post(dialog->Window(), MakeMessage(plat::ui::kMsgClose));
        return;
    }
}

void GUI::RestackDialogs() {
    // Dialogs are stacked upwards in list order, the oldest at the bottom. On a screen 1080 high
    // the limit starts at 1060: heights of 200 and 150 give tops at 860 and 710.
    int limit = screen_.h - kDialogMargin;
    for (const auto& dialog : dialogs_) {
        if (!dialog->IsOpen()) continue;
        const plat::Rect r = plat::ui::WindowRect(dialog->Window());
        const int height = static_cast<int>(r.Height());
        // A dialog that would reach the screen's top edge stays where it is and uses up no room,
        // so a lower one after it may still be placed.
        if (r.top < limit + height && limit - height > 0) {
            plat::ui::Place(dialog->Window(), plat::Rect{r.left, limit - height, r.right, limit}, plat::ui::ZOrder::Keep,
                            plat::ui::kPlaceNoActivate | plat::ui::kPlaceShowWindow);
            limit -= height;
        }
    }
    // The ended ones have no place in the stack any more.
    dialogs_.erase(std::remove_if(dialogs_.begin(), dialogs_.end(), [](const auto& d) { return !d->IsOpen(); }),
                   dialogs_.end());
}

void GUI::Exit() {
    // Cleared first, so that display changes, queued functions and messages to the hidden window
    // that arrive from now on have no effect.
    running_ = false;
    icon_->Remove();
    displayWatch_.reset();
    // One quit ends the loop; the other windows only stop their work.
    plat::ui::PostQuit(0);
}

// ---- window procedures

std::optional<std::intptr_t> GUI::OnMessage(WindowId window, Message& m) {
    // Checked before the windows are told apart. The message counts as handled even if its
    // function is dropped because the GUI is closing.
    if (m.id == kMsgRunOnGuiThread) {
        if (auto* fn = dynamic_cast<FunctionPayload*>(m.payload.get())) {
            if (running_) fn->value();
        }
        return 0;
    }
    if (window == hidden_) return OnHidden(m);
    if (window == sharedApp_) return OnSharedApp(m);
    if (window == frame_) return OnFrame(m);
    return std::nullopt;
}

std::optional<std::intptr_t> GUI::OnHidden(Message& m) {
    if (!running_) return std::nullopt;
    using RequestPayload = plat::ui::ValuePayload<std::unique_ptr<ActionRequest>>;
    if (m.id == kMsgCommand) {
        // The command id is in the low 16 bits; the mask removes whatever the upper bits carry.
        OnCommand(static_cast<int>(m.wparam & 0xFFFF));
        return 0;
    }
    if (m.id == kMsgTrayIcon) {
        const int state = sharingState_;
        // While a share is on hold the current target can be picked again, since ShareTarget then
        // resumes it.
        const bool selectable = state == SHARING_SUSPENDED || state == PAUSED_BY_WEB;
        if (m.lparam == plat::ui::kMsgRButtonUp) {
            const plat::Point at = plat::ui::CursorPos();
            // Clears any owner left by ShowShareMenu, so the tray icon gets the full menu.
            menuOwner_ = 0;
            OpenMenu(at.x, at.y, true, selectable);
            return 0;
        }
        if (m.lparam == plat::ui::TrayIcon::kMsgLButtonDblClk) {
            if (auto gui = ControllerGui()) gui->RestoreAppWindow(false);
        }
        return std::nullopt;
    }
    // With the client's updater its own dialogs run; the hooks serve without one.
    if (Updater* updater = updater_; updater && HandleUpdaterMessage(hidden_, m, updater)) return 0;
    if (m.id == kMsgProgress || m.id == kMsgFlashProgress) {
        if (services_.runProgressDialog) {
            services_.runProgressDialog(hidden_);
        } else {
            LogInfo("GUI: no progress dialog to show");
        }
        return 0;
    }
    if (m.id == kMsgFlashFailed) {
        LogInfo("Showing message UPGRADE_FLASH_PLAYER_FAILED");
        if (services_.runFlashFailureDialog) services_.runFlashFailureDialog(hidden_);
        return 0;
    }
    if (m.id == kMsgUpdaterFinished) {
        LogInfo("UPDATER_FINISHED");
        if (m.wparam == 1) {
            // An installer was started; it replaces this client.
            plat::ui::PostQuit(1);
        } else if (controller_) {
            controller_->NotifyGui();
        }
        return 0;
    }
    if (m.id == msgShowDialog_) {
        // The request is moved out of the payload, leaving the message with an empty pointer; a
        // message without such a payload is swallowed.
        if (auto* p = dynamic_cast<RequestPayload*>(m.payload.get())) OpenDialog(std::move(p->value));
        return 0;
    }
    if (m.id == msgClearAlert_) {
        auto* p = dynamic_cast<RequestPayload*>(m.payload.get());
        if (p && p->value) ClearDialog(*p->value);
        return 0;
    }
    if (m.id == msgCloseDialog_) {
        RestackDialogs();
        return 0;
    }
    if (m.id == msgShowWindowsMenu_) {
        const int state = sharingState_;
        OpenMenu(static_cast<int>(m.wparam), static_cast<int>(m.lparam), false,
                 state == SHARING_SUSPENDED || state == PAUSED_BY_WEB);
        return 0;
    }
    if (m.id == msgExit_) {
        Exit();
        return 0;
    }
    return std::nullopt;
}

std::optional<std::intptr_t> GUI::OnSharedApp(Message& m) {
    if (!running_) return std::nullopt;
    if (m.id == plat::ui::kMsgActivate && m.wparam == 1) {
        // The user picked its task-list entry: the shared window comes forward instead.
        if (BringChoiceToFront()) {
            // Made iconic again so that the user can pick the entry another time.
            plat::ui::ShowIconic(sharedApp_);
            // Only a suspended share resumes this way; one in the PAUSED_BY_WEB state stays paused
            // although its window comes forward.
            if (sharingState_ == SHARING_SUSPENDED) {
                if (auto gui = ControllerGui()) gui->Resume();
            }
        }
        return 0;
    }
    return std::nullopt;
}

std::optional<std::intptr_t> GUI::OnFrame(Message& m) {
    switch (m.id) {
        case plat::ui::kMsgSize:
        case plat::ui::kMsgPaint:
            PaintFrame();
            return 0;
        case plat::ui::kMsgLButtonDown:
        case plat::ui::kMsgRButtonDown:
            // A click lets the next ones through to what lies beneath for a while.
            plat::ui::SetInputShape(frame_, {});
            // Only the first click starts the timer. Clicks that still arrive before it fires
            // don't lengthen the two seconds.
            if (clickThrough_ == 0) {
                clickThrough_ = 1;
                if (frameTimers_) frameTimers_->Set(kClickThroughTimer, kClickThroughTime);
            }
            return 0;
        case plat::ui::kMsgTimer:
            // The flag also catches a tick that was already queued when the timer was killed; it
            // then changes nothing.
            if (clickThrough_ != 0) {
                plat::ui::ClearInputShape(frame_);
                if (frameTimers_) frameTimers_->Kill(kClickThroughTimer);
                clickThrough_ = 0;
            }
            return 0;
        default:
            // The exit message's id is registered at run time, so it can't be a case label.
            if (m.id == msgExit_) {
                if (clickThrough_ != 0 && frameTimers_) frameTimers_->Kill(kClickThroughTimer);
                return 0;
            }
            return std::nullopt;
    }
}
