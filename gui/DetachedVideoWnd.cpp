/*
 * Holds the video while it is undocked, with the toolbar along its bottom edge. Create makes the
 * window, its timers and the toolbar; Show and Hide switch docked_, which decides whether
 * ResizeVideo does any work. Size messages restart a timer instead of resizing at once, and its
 * firing leads to ResizeVideo, which tells the video controller the new size and places video and
 * toolbar. Closing goes through OnDestroy, which has the owner dock the video before the window is
 * destroyed.
 */
#include "gui/DetachedVideoWnd.h"

#include <cerrno>

#include "gui/IGuiController.h"
#include "gui/VideoCommands.h"
#include "gui/VideoControl.h"
#include "gui/VideoPaint.h"
#include "gui/VideoToolbarUndocked.h"
#include "log/LogFunctions.h"
#include "video/VideoController.h"

namespace sswtl {

namespace {

// Centres the toolbar across the client area: a toolbar 200 wide in a client area from 0 to 640
// starts at 220. In a narrower area it sticks out equally on both sides.
plat::Rect ToolbarRect(const plat::Rect& client, int top) {
  const int left = (client.left + client.right - video::kToolbarWidth) / 2;
  return plat::Rect{left, top, left + video::kToolbarWidth, top + video::kToolbarHeight};
}

}  // namespace

DetachedVideoWnd::DetachedVideoWnd(std::shared_ptr<IGuiController> controller, std::shared_ptr<VideoControl> video,
                                   plat::ui::WindowId owner, bool noDockButton, WTL::TimerFactory timers)
    : controller_(std::move(controller)),
      video_(std::move(video)),
      owner_(owner),
      noDockButton_(noDockButton),
      timerFactory_(std::move(timers)) {
  if (!timerFactory_) timerFactory_ = WTL::MakeWindowTimers;
}

DetachedVideoWnd::~DetachedVideoWnd() {
  // Timers and toolbar go before the window, because the timers were made for it and the toolbar
  // may be its child.
  timers_.reset();
  toolbar_.reset();
  if (window_) plat::ui::Destroy(window_);
}

bool DetachedVideoWnd::Create(plat::ui::WindowId owner) {
  plat::ui::WindowSpec spec;
  spec.className = kClassName;
  spec.title = kTitle;
  spec.owner = owner;
  spec.rect = plat::Rect{0, 0, kMinWidth, kMinHeight};
  spec.style = plat::ui::kStyleCaption | plat::ui::kStyleThickFrame | plat::ui::kStyleAppWindow;
  spec.minTrack = plat::ui::Size{kMinWidth, kMinHeight};
  window_ = plat::ui::Create(spec, this);
  if (!window_) return false;
  // Needs the window id, so it follows creation. A size message handled before this finds timers_
  // null and arms nothing.
  timers_ = timerFactory_(window_);

  LogDebug("DetachedVideoWnd::OnCreate");
  toolbar_ = std::make_unique<VideoToolbarUndocked>(owner_, noDockButton_, timerFactory_);
  // The toolbar sits inside the video's window when there is one, so that it lies over the
  // picture; otherwise the frame is its parent.
  const plat::ui::WindowId toolbarParent = video_ && video_->Window() ? video_->Window() : window_;
  if (!toolbar_->Create(toolbarParent, ToolbarRect(plat::ui::ClientRect(window_), 0))) {
    LogError("Video toolbar creation failed, error %d\n", errno);
    // The window works without a toolbar: Create still succeeds, and later uses test toolbar_
    // first.
    toolbar_.reset();
  }
  return true;
}

void DetachedVideoWnd::Show(const std::string* title) {
  LogDebug("DetachedVideoWnd::Show title %s", title ? title->c_str() : "(null)");
  // Must come before ResizeVideo, which does nothing while docked_ is set.
  docked_ = false;
  // A null title keeps the one the window has.
  if (title) plat::ui::SetTitle(window_, *title);
  plat::ui::Show(window_, plat::ui::ShowCmd::Show);
  ResizeVideo();
  if (toolbar_) {
    plat::ui::Show(toolbar_->Window(), plat::ui::ShowCmd::ShowNoActivate);
    toolbar_->OnShow();
  }
}

void DetachedVideoWnd::Hide() {
  docked_ = true;
  LogDebug("DetachedVideoWnd::Hide");
  // Drops a resize still waiting from before, so it doesn't fire on the hidden window.
  if (timers_) timers_->Kill(kResizeTimerId);
  resizeTimerArmed_ = false;
  plat::ui::Show(window_, plat::ui::ShowCmd::Hide);
  if (toolbar_) plat::ui::Show(toolbar_->Window(), plat::ui::ShowCmd::Hide);
}

// Records the state and passes it to the toolbar; showing, hiding and resizing are left to Show
// and Hide.
void DetachedVideoWnd::OnDockedStateChanged(bool docked) {
  LogDebug("DetachedVideoWnd::OnDockedStateChanged %s", docked ? "docked" : "undocked");
  docked_ = docked;
  if (toolbar_) toolbar_->OnDockedStateChanged(docked);
}

void DetachedVideoWnd::UpdateToolbar() {
  if (toolbar_) toolbar_->UpdateButtons();
}

void DetachedVideoWnd::ResizeVideo() {
  if (docked_) {
    LogDebug("DetachedVideoWnd::ResizeVideo it is docked so skip it");
    return;
  }
  LogDebug("DetachedVideoWnd::ResizeVideo");
  const plat::Rect client = plat::ui::ClientRect(window_);
  if (!video_) return;
  // Keeps a negative extent from reaching the video controller.
  const int width = std::max<int>(0, static_cast<int>(client.Width()));
  const int height = std::max<int>(0, static_cast<int>(client.Height()));
  if (controller_) {
    if (std::shared_ptr<VideoController> videoController = controller_->GetVideoController()) {
      videoController->ChangeVideoSizeAsync(width, height);
    }
  }
  if (video_->Window()) {
    plat::ui::Place(video_->Window(), client, plat::ui::ZOrder::Keep,
                    plat::ui::kPlaceShowWindow | plat::ui::kPlaceNoActivate);
  }
  if (toolbar_) {
    // Along the bottom: a client area 480 high with a toolbar of 40 puts its top at 440. The same
    // rectangle serves for either parent, because the video window has just been placed over the
    // whole client area.
    const plat::Rect rect = ToolbarRect(client, client.bottom - video::kToolbarHeight);
    plat::ui::Place(toolbar_->Window(), rect, plat::ui::ZOrder::Keep,
                    plat::ui::kPlaceShowWindow | plat::ui::kPlaceNoActivate);
    toolbar_->Reposition(rect);
  }
}

void DetachedVideoWnd::OnDestroy() {
  // The owner docks the video back while this window still exists, so the
  // video control is moved out before it could go down with it.
  SendVideoCommand(owner_, video::kDock);
  toolbar_.reset();
  timers_.reset();
}

std::optional<std::intptr_t> DetachedVideoWnd::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case plat::ui::kMsgSize:
      LogDebug("DetachedVideoWnd::OnSize");
      if (timers_) {
        // Restarting the timer at each size message merges a drag into one ResizeVideo, run once
        // the messages have paused for kResizeDelay.
        timers_->Kill(kResizeTimerId);
        timers_->Set(kResizeTimerId, kResizeDelay);
        resizeTimerArmed_ = true;
      }
      FillClientArea(window_, kBackground);
      return 0;
    case plat::ui::kMsgTimer:
      if (message.wparam == kResizeTimerId) {
        plat::ui::Message fired;
        fired.id = video::kResizeTimerFired;
        // Passed on as a message of its own, handled in the case below before Send returns.
        plat::ui::Send(window_, std::move(fired));
      }
      return 0;
    case video::kResizeTimerFired:
      LogDebug("DetachedVideoWnd::OnResizeTimerFired");
      // Stops the timer so that one burst of size messages gives one resize, even if the timer
      // would repeat.
      if (timers_) timers_->Kill(kResizeTimerId);
      resizeTimerArmed_ = false;
      ResizeVideo();
      return 0;
    case video::kCameraSetupClosed:
      if (toolbar_) toolbar_->RestoreCameraButton();
      return 0;
    case plat::ui::kMsgPaint:
      FillClientArea(window_, kBackground);
      return 0;
    case plat::ui::kMsgClose: {
      // Runs while window_ is still set. Clearing window_ before Destroy then makes the destroy
      // message skip OnDestroy, so the dock command goes out once.
      OnDestroy();
      const plat::ui::WindowId window = window_;
      window_ = 0;
      if (window) plat::ui::Destroy(window);
      return 0;
    }
    case plat::ui::kMsgDestroy:
      // Still set when the window goes down without a close message, for example along with its
      // owner; the video is then docked from here.
      if (window_) {
        window_ = 0;
        OnDestroy();
      }
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace sswtl
