/*
 * Builds the screen sharing control bar: its buttons, state banners and texts. CreateWidgets makes
 * the widgets, and display lists indexed by the bar's state decide which of them show. Clicks go
 * to the gui or the controller held in the services, while requests from elsewhere arrive as
 * messages in OnMessage. Expanding the bar and holding it visible share one counter,
 * keepVisibleCount, which has to stay balanced. ControlBarFactory fills the services from a Gui
 * and wraps the finished bar as an IControlBar.
 */
#include "gui/WtlFancyGui.h"

#include "gui/Gui.h"
#include "gui/IControlBar.h"

#include "gui/ControllerDropdownBtn.h"
#include "gui/IGuiController.h"
#include "gui/PrimaryMonitor.h"
#include "log/Log.h"
#include "platform/TopLevelWindows.h"
#include "platform/Window.h"

namespace sswtl {
namespace {

// Display values per bar state 0..4: 1 shown, 3 hidden.
constexpr int kShownWhileSharing[] = {3, 1, 1, 1, 1, 0};
// Start shows in states 3 and 4, Pause in 1 and 2. Both buttons sit at x 50, so no state may show
// both.
constexpr int kStartList[] = {3, 3, 3, 1, 1, 0};
constexpr int kPauseList[] = {3, 1, 1, 3, 3, 0};
// The paused, sharing and suspended banners share one position. In states 1 to 4 exactly one of
// them shows: sharing in 1 and 2, suspended in 3, paused in 4. Keep the three lists in step when
// changing one.
constexpr int kPausedBannerList[] = {3, 3, 3, 3, 1, 0};
constexpr int kSharingBannerList[] = {3, 1, 1, 3, 3, 0};
constexpr int kSuspendedBannerList[] = {3, 3, 3, 1, 3, 0};
// Shown in every state as far as the list goes; BalloonBanner::Draw decides by whether the bar is
// expanded.
constexpr int kAlwaysList[] = {1, 1, 1, 1, 1, 0};

constexpr int kButtonTop = 0;
constexpr int kBannerX = 51;
constexpr int kBannerY = 39;

plat::ui::Message Make(std::uint32_t id, std::uintptr_t wparam = 0) {
  plat::ui::Message message;
  message.id = id;
  message.wparam = wparam;
  return message;
}

}  // namespace

// ---- buttons

WtlFancyGui::StopBtn::StopBtn(WtlFancyGui* bar)
    : Button(bar, kStopNormal, kStopHover, kStopPressed, kStopNormal, 9, kButtonTop, kShownWhileSharing), bar_(bar) {}

// Stopping is asked of the controller, while pausing and resuming go straight to the gui.
void WtlFancyGui::StopBtn::OnClick() {
  if (const auto& controller = bar_->services().controller) controller->RequestStopSharing();
}

WtlFancyGui::StartBtn::StartBtn(WtlFancyGui* bar)
    : Button(bar, kStartNormal, kStartHover, kStartPressed, kStartNormal, 50, kButtonTop, kStartList), bar_(bar) {}

void WtlFancyGui::StartBtn::OnClick() {
  if (IGUI* gui = bar_->services().gui) gui->Resume();
}

WtlFancyGui::PauseBtn::PauseBtn(WtlFancyGui* bar)
    : Button(bar, kPauseNormal, kPauseHover, kPausePressed, kPauseNormal, 50, kButtonTop, kPauseList), bar_(bar) {}

void WtlFancyGui::PauseBtn::OnClick() {
  if (IGUI* gui = bar_->services().gui) gui->Pause();
}

WtlFancyGui::SharingBtn::SharingBtn(WtlFancyGui* bar)
    : Button(bar, kFieldNormal, kFieldHover, kFieldPressed, 0, 91, kButtonTop, kShownWhileSharing), bar_(bar) {}

// Also called for kMsgShowShareMenu, not just for a click. The menu opens at the button's lower
// left corner in screen coordinates: with the bar's left edge at 400 and the button at x 91, its
// left is 491.
void WtlFancyGui::SharingBtn::OnClick() {
  IGUI* gui = bar_->services().gui;
  const plat::ui::WindowId window = bar_->window();
  if (!gui || !window) return;
  const plat::Rect r = plat::ui::WindowRect(window);
  gui->ShowShareMenu(r.left + x, r.top + y + height, window);
}

WtlFancyGui::BalloonBanner::BalloonBanner(WtlFancyGui* bar) : Banner(bar, kBalloon, 65, 22, kAlwaysList), bar_(bar) {}

void WtlFancyGui::BalloonBanner::Draw(WTL::Canvas& context) {
  if (bar_->IsExpanded()) Banner::Draw(context);
}

void WtlFancyGui::TextController::GetValue(std::string& value) {
  const auto& name = bar->services().displayedName;
  value = name ? name() : std::string();
}

// ---- the bar

WtlFancyGui::WtlFancyGui(Services services, WTL::TimerFactory timers)
    : FancyGui(std::move(timers)), services_(std::move(services)) {
  // Filled in when the caller gave none, so that window titles can be read for a shared
  // application.
  if (!services_.windows) services_.windows = std::make_shared<plat::ui::X11WindowInfoSource>();
}

// Done here and not left to the base class, whose destructor runs when this class's members are
// already gone.
WtlFancyGui::~WtlFancyGui() { DestroyWindow(); }

void WtlFancyGui::LoadBackground(Bitmap& bitmap) {
  auto picture = LoadBitmapFromResource(kBackground, "PNG", 0);
  // A picture that fails to load leaves an empty bitmap, not the previous one.
  bitmap = picture ? std::move(*picture) : Bitmap();
}

void WtlFancyGui::CreateWidgets(std::vector<std::shared_ptr<VirtualWnd>>& children) {
  auto sharing = std::make_shared<SharingBtn>(this);
  auto controller = std::make_shared<ControllerDropdownBtn>(this, kShownWhileSharing);
  sharing->decorations.push_back(std::make_shared<TextScreenSharing>(this));
  controller->decorations.push_back(std::make_shared<TextController>(this));

  auto paused = std::make_shared<Banner>(this, kBannerPaused, kBannerX, kBannerY, kPausedBannerList);
  auto shared = std::make_shared<Banner>(this, kBannerSharing, kBannerX, kBannerY, kSharingBannerList);
  auto suspended = std::make_shared<Banner>(this, kBannerSuspended, kBannerX, kBannerY, kSuspendedBannerList);
  auto sentence = std::make_shared<TextControllerBanner>(this);
  // One text object serves all three banners, which works because their lists never show two of
  // them in the same state.
  for (const auto& banner : {paused, shared, suspended}) banner->decorations.push_back(sentence);
  auto balloon = std::make_shared<BalloonBanner>(this);
  balloon->decorations.push_back(std::make_shared<TextBalloonBanner>(this));

  children.push_back(std::make_shared<StopBtn>(this));
  children.push_back(std::make_shared<StartBtn>(this));
  children.push_back(std::make_shared<PauseBtn>(this));
  children.push_back(sharing);
  children.push_back(controller);
  children.push_back(paused);
  children.push_back(shared);
  children.push_back(suspended);
  children.push_back(balloon);
  // Plain pointers that own nothing: the widgets live through the children list, and the pointers
  // are good only as long as it holds them.
  sharingButton = sharing.get();
  controllerButton = controller.get();
}

void WtlFancyGui::OnDestroyWindow() {
  // Uses the plain pointer, so the widgets must still exist when this runs.
  if (controllerButton) controllerButton->Detach();
  if (services_.controller) services_.controller->ClearCallbacks();
}

void WtlFancyGui::OnCommand() {
  // Posted, not sent, so the menu opens from the message loop after the current handler has
  // returned. OnMessage then passes it to the sharing button.
  if (window()) plat::ui::Post(window(), Make(kMsgShowShareMenu));
}

void WtlFancyGui::SetExpanded(bool expanded) {
  // Repeated calls must not count twice: two calls with true would add 2, one with false would
  // take off 1, and the bar would stay held visible.
  if (expanded == expanded_) return;
  expanded_ = expanded;
  keepVisibleCount += expanded ? 1 : -1;
  UpdateAutoHide();
  RequestRedraw();
}

void WtlFancyGui::RequestRedraw() {
  // Goes through the window's message handler, which marks the bar as needing a redraw and draws
  // it before Send returns.
  if (window()) plat::ui::Send(window(), Make(kMsgRedraw));
}

int WtlFancyGui::PrimaryMonitorIndex() {
  return services_.primaryMonitorIndex ? services_.primaryMonitorIndex() : GetPrimaryMonitorIndex();
}

// Gives an empty text when nothing is shared or the area is unknown. Monitors are numbered from 1,
// so MONITOR_FIRST + 1 reads "Monitor-2" unless it is the primary one.
std::string WtlFancyGui::SharedAreaText() {
  IGUI* gui = services_.gui;
  IGUI::SharedArea area = IGUI::MONITOR_FIRST;
  IGUI::WindowHandle handle = 0;
  if (!gui || !gui->GetSharedArea(&area, &handle)) return std::string();
  if (area >= IGUI::MONITOR_FIRST && area <= IGUI::MONITOR_LAST) {
    // The area value is compared with the monitor index as it stands; OnSharedWindowLost makes the
    // matching cast the other way.
    if (area == PrimaryMonitorIndex()) return "Primary Monitor";
    return "Monitor-" + std::to_string(area - IGUI::MONITOR_FIRST + 1);
  }
  switch (area) {
    case IGUI::ALL_MONITORS:
      return "Entire desktop ";
    case IGUI::APPLICATION: {
      if (!handle || !services_.windows) return std::string();
      // A window that is gone has no title to read.
      return services_.windows->Title(handle).value_or(std::string());
    }
    case IGUI::USER_AREA:
      return "Area";
    default:
      return std::string();
  }
}

// Paused and suspended win over who is in control. Otherwise a controller shown as "Guest" gives
// "Guest is controlling your screen.", and without a controller the general sentence is used.
std::string WtlFancyGui::StateSentence() {
  if (GetState() == IGUI::BAR_PAUSED) return "Screen sharing paused";
  if (GetState() == IGUI::BAR_SUSPENDED) return "Screen sharing suspended";
  if (!services_.hasController || !services_.hasController()) return "Your screen is being shared";
  const std::string name = services_.displayedName ? services_.displayedName() : std::string();
  return name + " is controlling your screen.";
}

void WtlFancyGui::OnSharedWindowLost(bool closed) {
  IGUI* gui = services_.gui;
  if (!gui) return;
  // Only a closed window changes the shared area, to the primary monitor and before the pause, so
  // the paused session no longer names a window that is gone. Otherwise the area stays as it was.
  if (closed) gui->SetSharedArea(static_cast<IGUI::SharedArea>(PrimaryMonitorIndex()), 0);
  gui->Pause();
  if (services_.controller) services_.controller->ScheduleCapture();
}

std::optional<std::intptr_t> WtlFancyGui::OnMessage(plat::ui::WindowId window, plat::ui::Message& message) {
  switch (message.id) {
    case kMsgSetState:
      SetState(static_cast<int>(message.wparam));
      return 0;
    case kMsgControllerList:
      // Only the bar's own button: a message that outlived it names nothing.
      if (message.lparam != 0 && controllerButton &&
          message.lparam == reinterpret_cast<std::intptr_t>(controllerButton)) {
        controllerButton->ShowControllerList();
      }
      return 0;
    case kMsgSharedWindowLost:
      OnSharedWindowLost(message.wparam != 0);
      return 0;
    case kMsgShowShareMenu:
      if (sharingButton) sharingButton->OnClick();
      return 0;
    case kMsgRedraw:
      needsRedraw = true;
      Redraw();
      return 0;
    case kMsgCreateVideoFrame:
      // The result travels back as the message's return value, so a caller that wants it has to
      // send this message and not post it.
      return static_cast<std::intptr_t>(videoFrame_.OnCreateVideoFrame());
    case kMsgCloseVideoFrame:
      videoFrame_.OnCloseVideoFrame();
      return 0;
    case kMsgSetExpanded:
      SetExpanded(message.wparam != 0);
      return 0;
    case kMsgHoldVisible:
      // Holds are counted, so each message with a nonzero wparam needs one with 0 to release it.
      keepVisibleCount += message.wparam != 0 ? 1 : -1;
      UpdateAutoHide();
      return 0;
    default:
      return FancyGui::OnMessage(window, message);
  }
}

// Returns null when the window can't be created. The idle state is set only after Create has
// succeeded.
std::unique_ptr<WtlFancyGui> MakeWtlFancyGui(WtlFancyGui::Services services, plat::ui::WindowId owner,
                                             WTL::TimerFactory timers) {
  auto bar = std::make_unique<WtlFancyGui>(std::move(services), std::move(timers));
  if (!bar->Create(owner)) return nullptr;
  bar->SetState(IGUI::BAR_IDLE);
  return bar;
}

}  // namespace sswtl

namespace sswtl {

namespace {

// The bar as the GUI thread's loop holds it; every call comes on that thread.
class ControlBar : public IControlBar {
 public:
  explicit ControlBar(std::unique_ptr<WtlFancyGui> bar) : bar_(std::move(bar)) {}

  plat::ui::WindowId Window() const override { return bar_->window(); }
  void HoldVisible() override {
    ++bar_->keepVisibleCount;
    bar_->UpdateAutoHide();
  }
  void ReleaseVisible() override {
    // Stops at 0, so a surplus release does not cancel a later hold: from 0, a release and then a
    // hold give 1, not 0.
    if (bar_->keepVisibleCount > 0) --bar_->keepVisibleCount;
    bar_->UpdateAutoHide();
  }
  void SetExpanded(bool expanded) override { bar_->SetExpanded(expanded); }
  // Destroys only the window; the bar object lives on until this wrapper goes.
  void DestroyWindow() override { bar_->DestroyWindow(); }

 private:
  std::unique_ptr<WtlFancyGui> bar_;
};

}  // namespace

// The returned factory shares ownership of the controller but refers to the Gui by reference, so
// the Gui must outlive the bars made for it. Services not set here fall back to the bar's own
// defaults, such as GetPrimaryMonitorIndex.
Gui::BarFactory ControlBarFactory(std::shared_ptr<IGuiController> controller) {
  return [controller](Gui& gui, IGUI::WindowHandle owner) -> std::shared_ptr<IControlBar> {
    WtlFancyGui::Services services;
    services.gui = &gui;
    services.controller = controller;
    services.displayedName = [&gui] { return gui.GetDisplayedName(); };
    services.hasController = [&gui] { return gui.HasController(); };
    std::unique_ptr<WtlFancyGui> bar = MakeWtlFancyGui(std::move(services), owner);
    // A null result tells the caller that there is no bar, so a ControlBar always has one behind
    // it.
    if (!bar) return nullptr;
    return std::make_shared<ControlBar>(std::move(bar));
  };
}

}  // namespace sswtl
