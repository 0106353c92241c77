/*
 * Moves a single video control between the host window and a detached window, and passes the
 * toolbars' requests to the video controller. OnCreate makes the control and the docked toolbar;
 * UndockVideo creates or reuses the detached window and reparents the control into it, and
 * DockVideo brings it back and hides that window. docked_ decides which of these moves is due and
 * whether ShowVideoWindow may place the control, while rect_ remembers the place last asked for in
 * the host. OnVideoCommand answers the toolbars' messages, and scheme updates go to the detached
 * window's toolbar.
 */
#include "gui/VideoWindows.h"

#include <cerrno>

#include "gui/CameraSetupDlg.h"
#include "gui/DetachedVideoWnd.h"
#include "gui/IGuiController.h"
#include "gui/VideoCommands.h"
#include "gui/VideoControl.h"
#include "gui/VideoToolbar.h"
#include "gui/VideoToolbarUndocked.h"
#include "log/LogFunctions.h"
#include "video/VideoController.h"

namespace sswtl {

namespace {
constexpr const char* kShowName = "sswtl::FlashControl::ShowVideoWindow";
}  // namespace

VideoWindows::VideoWindows(std::shared_ptr<IGuiController> controller, plat::ui::WindowId host,
                           WTL::TimerFactory timers, DialogRunner runDialog)
    : controller_(std::move(controller)), host_(host), timers_(std::move(timers)), runDialog_(std::move(runDialog)) {
  // The default runner blocks until the dialog ends, which ShowCameraSetup relies on.
  if (!runDialog_) {
    runDialog_ = [](CWebCameraSetupDlg& dialog, plat::ui::WindowId owner) { return dialog.DoModal(owner); };
  }
}

VideoWindows::~VideoWindows() {
  // The detached window must not ask a half-gone host to dock.
  detached_.reset();
  toolbar_.reset();
  video_.reset();
}

// Fetched anew for each use and never kept, since the controller may have none at one moment and
// one later. Callers test the result.
std::shared_ptr<VideoController> VideoWindows::Video() const {
  return controller_ ? controller_->GetVideoController() : nullptr;
}

// A failed creation is only logged and the object stays, so a set video_ does not prove that there
// is a window. Later code tests Window() too.
void VideoWindows::OnCreate() {
  video_ = std::make_shared<VideoControl>();
  if (!video_->Create(host_)) LogError("Video control creation failed, error %d", errno);
  toolbar_ = std::make_unique<VideoToolbar>(host_);
  if (!toolbar_->Create(host_)) LogError("Video toolbar creation failed, error %d", errno);
  LogDebug("Initialize video window");
}

// The close message is sent, not posted, so the detached window has handled it before this
// returns. The detached_ object itself is not released here.
void VideoWindows::OnDestroy() {
  if (detached_ && detached_->Window()) {
    plat::ui::Message close;
    close.id = plat::ui::kMsgClose;
    plat::ui::Send(detached_->Window(), std::move(close));
  }
  LogInfo("OnDestroy killing TIMER_ID_PROMPT_OUTLOOK_ADDIN  %llu", static_cast<unsigned long long>(host_));
  plat::ui::KillTimer(host_, TIMER_ID_PROMPT_OUTLOOK_ADDIN);
}

void VideoWindows::OnActivate(bool active) {
  if (!shown_ || !active || !video_ || !video_->Window()) return;
  LogDebug("FlashControl::OnActivate - video window promoted to top position");
  // Without a rectangle only the stacking order changes, and the flag keeps the video from taking
  // the activation from the host.
  plat::ui::Place(video_->Window(), std::nullopt, plat::ui::ZOrder::Top, plat::ui::kPlaceNoActivate);
}

bool VideoWindows::OnTimer(int id, const std::function<void()>& prompt) {
  if (id != TIMER_ID_PROMPT_OUTLOOK_ADDIN) return false;
  LogInfo("OnTimer killing TIMER_ID_PROMPT_OUTLOOK_ADDIN  %llu", static_cast<unsigned long long>(host_));
  // Stopped before the prompt runs, so the timer can't fire again while the user is still being
  // asked.
  plat::ui::KillTimer(host_, TIMER_ID_PROMPT_OUTLOOK_ADDIN);
  if (prompt) prompt();
  return true;
}

// Ignored while undocked, because rect_ is a place in the host and the control then has another
// parent. An empty rectangle hides the video even when show is true, so a size of 0 x 0 works as a
// hide request.
void VideoWindows::ShowVideoWindow(bool show) {
  LogDebug("%s: video_rect_ %d, %d, %d, %d", kShowName, rect_.left, rect_.top, rect_.right, rect_.bottom);
  if (!video_ || !docked_) {
    LogDebug("FlashControl::ShowVideoWindow ignored");
    return;
  }
  const int width = static_cast<int>(rect_.Width());
  const int height = static_cast<int>(rect_.Height());
  if (width > 0 && height > 0 && show) {
    if (auto video = Video()) video->ChangeVideoSizeAsync(width, height);
    plat::ui::Place(video_->Window(), rect_, plat::ui::ZOrder::Top,
                    plat::ui::kPlaceShowWindow | plat::ui::kPlaceNoActivate);
    shown_ = true;
    LogDebug("Video window is shown");
  } else {
    plat::ui::Place(video_->Window(), std::nullopt, plat::ui::ZOrder::Bottom,
                    plat::ui::kPlaceHideWindow | plat::ui::kPlaceNoActivate);
    shown_ = false;
    LogDebug("Video window is hidden");
  }
}

void VideoWindows::SetVideoRectAndShow(bool show, int x, int y, int width, int height) {
  // The far edges are computed from the size: 10, 20 with 320 x 240 gives 10, 20, 330, 260. The
  // rectangle is stored even while undocked, when the call below ignores it.
  rect_ = plat::Rect{x, y, x + width, y + height};
  ShowVideoWindow(show);
}

// Shows nothing by itself: it asks the controller whether it is connected, and the window appears
// only through a later ShowVideoWindow call.
void VideoWindows::TryShowVideoWindow() {
  if (auto video = Video()) {
    LogDebug("%s: trying to show video window", kShowName);
    video->IsConnectedAsync();
  } else {
    LogError("%s: VideoController not available", kShowName);
  }
}

// When already docked it still tries to show the video, so calling it twice does no second move
// and sends no second notification.
void VideoWindows::DockVideo() {
  if (docked_) {
    LogDebug("%s: is_video_docked_ is true", "sswtl::FlashControl::DockVideo");
    TryShowVideoWindow();
    return;
  }
  if (!video_ || !video_->Window()) {
    LogDebug("%s: (!video_control_ || !video_control_->m_hWnd) is true", "sswtl::FlashControl::DockVideo");
    return;
  }
  // Set before the windows are touched, so a dock request arriving during the steps below takes
  // the early return above. The detached window is only hidden, and the next undock can reuse it.
  docked_ = true;
  if (detached_) detached_->Hide();
  plat::ui::SetParent(video_->Window(), host_);
  TryShowVideoWindow();
  if (auto video = Video()) video->OnNotifyDockStateChangedAsync(true);
}

// Makes sure there is a detached window for the calling thread. An existing one is kept only if
// its window still exists and this same thread made it; otherwise it is dropped and built again.
void VideoWindows::CreateDetachedWindow(bool placed) {
  LogDebug("FlashControl::CreateDetachedWindow");
  if (detached_ && (!detached_->Window() || detachedThread_ != std::this_thread::get_id())) {
    LogDebug("FlashControl::CreateDetachedWindow reset detached window");
    detached_.reset();
  }
  if (detached_) return;
  detached_ = std::make_unique<DetachedVideoWnd>(controller_, video_, host_, placed, timers_);
  LogDebug("FlashControl::CreateDetachedWindow creating detached wnd with parent %llu",
           static_cast<unsigned long long>(host_));
  // After a failure detached_ stays set but has no window. UndockVideo sees that and stops, and
  // the next call here replaces the object.
  if (!detached_->Create(host_)) LogError("Failed to create the detached video window. Error %d", errno);
  detachedThread_ = std::this_thread::get_id();
}

// Everything that can fail comes before docked_ changes, so a failed undock leaves the video in
// the host with its state intact.
void VideoWindows::UndockVideo(const std::string& title, const IGUI::VideoRect* rect) {
  LogDebug("FlashControl::UndockVideo %s", title.c_str());
  if (!docked_) return;
  if (!video_) {
    LogDebug("FlashControl::UndockVideo ignored - no video control");
    return;
  }
  if (!video_->Window()) {
    LogDebug("FlashControl::UndockVideo ignored - no video hwnd");
    return;
  }
  CreateDetachedWindow(rect != nullptr);
  if (!detached_ || !detached_->Window()) return;
  docked_ = false;
  plat::ui::SetParent(video_->Window(), detached_->Window());
  // A rectangle without a positive size still counts as placed by the web UI for the new window,
  // but does not move it.
  if (rect && rect->width > 0 && rect->height > 0) {
    // The web UI chose where the window goes.
    plat::ui::Place(detached_->Window(), plat::Rect{rect->x, rect->y, rect->x + rect->width, rect->y + rect->height},
                    plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
  }
  detached_->Show(&title);
  if (auto video = Video()) video->OnNotifyDockStateChangedAsync(false);
}

// Updates the list of an open dialog instead of opening a second one. With mode 3 it never opens
// one, so such a call only refreshes what is already there.
void VideoWindows::ShowCameraSetup(std::shared_ptr<const IGUI::CameraList> cameras, int mode) {
  RefreshCameraSetup();
  if (cameraDialog_) {
    cameraDialog_->SetCameras(std::move(cameras));
    return;
  }
  if (mode == 3) return;
  CWebCameraSetupDlg dialog(controller_, std::move(cameras), mode);
  // Points to a local object, valid only while runDialog_ runs. Calls made from within the modal
  // loop reach the dialog through it, so it must be cleared as soon as the runner returns.
  cameraDialog_ = &dialog;
  runDialog_(dialog, host_);
  cameraDialog_ = nullptr;
}

void VideoWindows::CloseCameraSetupAndDock() {
  if (cameraDialog_) cameraDialog_->Close();
  DockVideo();
}

void VideoWindows::OnStreamingStarted() { RefreshCameraSetup(); }
void VideoWindows::OnStreamingStopped() { RefreshCameraSetup(); }

// Despite its name it refreshes the detached window's toolbar; the camera dialog is not touched.
void VideoWindows::RefreshCameraSetup() {
  if (detached_) detached_->UpdateToolbar();
}

// The message goes to the detached window, not to the video control.
void VideoWindows::NotifyVideoControl() {
  if (detached_ && detached_->Window()) {
    plat::ui::Message closed;
    closed.id = video::kCameraSetupClosed;
    plat::ui::Send(detached_->Window(), std::move(closed));
  }
}

// Builds the new map with nothing marked, then carries the old mark over. If A was current and the
// new set is A and C, A stays current; if it is B and C, none is, and UpdateLayoutButton leaves
// the button's pictures alone.
void VideoWindows::SetVideoLayoutSchemes(const IGUI::SchemeSet& schemes) {
  VideoToolbarUndocked* toolbar = detached_ ? detached_->Toolbar() : nullptr;
  if (!toolbar) return;
  video::SchemeMap map;
  for (const auto& name : schemes) map[name] = false;
  // The current one keeps its mark when it is still offered.
  for (const auto& [name, current] : toolbar->Schemes()) {
    if (current && map.count(name)) map[name] = true;
  }
  toolbar->Schemes() = std::move(map);
  toolbar->UpdateLayoutButton();
}

void VideoWindows::SelectVideoLayoutScheme(bool failed, const std::string& name) {
  VideoToolbarUndocked* toolbar = detached_ ? detached_->Toolbar() : nullptr;
  // A failed switch leaves the former scheme marked.
  if (!toolbar || failed) return;
  video::MarkCurrentScheme(toolbar->Schemes(), name);
  toolbar->UpdateLayoutButton();
}

void VideoWindows::OnDockedStateChanged(bool docked) {
  if (detached_) detached_->OnDockedStateChanged(docked);
}

std::optional<std::intptr_t> VideoWindows::OnVideoCommand(plat::ui::Message& message) {
  // The test relies on kDock having the lowest id and kSetSceneScheme the highest, so a new
  // command needs an id between them. Other messages give nullopt, which tells the host that they
  // were not handled.
  if (message.id < video::kDock || message.id > video::kSetSceneScheme) return std::nullopt;
  const std::shared_ptr<VideoController> video = Video();
  switch (message.id) {
    case video::kDock:
    case video::kDockButton:
      // The controller is told first, then the window moves; without a controller the video still
      // docks.
      if (video) video->SendDockVideoAsync(-1);
      DockVideo();
      return 0;
    case video::kEnumCameras:
      if (video) video->EnumCamerasAsync(-1);
      return 0;
    case video::kLeaveConference:
      if (video) video->SendStopVideoConf(-1);
      DockVideo();
      return 0;
    case video::kStartStreaming:
      if (video) video->SendStartStreaming(-1);
      return 0;
    case video::kPauseStreaming:
      if (video) video->PauseStreaming(-1);
      return 0;
    case video::kIsStreaming:
      return video && video->IsStreaming() ? 1 : 0;
    case video::kHasStartedStreaming:
      return video && video->HasStartedStreaming() ? 1 : 0;
    case video::kIsStreamingCapable:
      return video && video->IsStreamingCapable() ? 1 : 0;
    case video::kCameraCount:
      return video ? video->GetCameraCount() : 0;
    case video::kGetSceneSchemes:
      if (video) video->GetSceneSchemesAsync();
      return 0;
    case video::kSetSceneScheme: {
      // A missing payload or one of another type gives null, and the request is dropped. The name
      // is moved out, so the message no longer holds it afterwards.
      auto* name = dynamic_cast<video::SceneNamePayload*>(message.payload.get());
      if (video && name && name->value) video->SetSceneSchemeAsync(std::move(name->value));
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace sswtl
