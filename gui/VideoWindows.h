#pragma once
// The video windows of the window that hosts the web page (the Flash
// control): the video control and the docked toolbar made with it, the
// detached video window made on the first undock, and the camera setup
// dialog, one at a time. The host forwards the toolbars' requests
// (VideoCommands.h) to OnVideoCommand and calls the rest from its own
// handlers. Video controller calls go through IGuiController, which may
// have none: then commands do nothing and queries answer 0.
// GUI thread only (the host's).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gui/IGUI.h"
#include "gui/fancygui/HostTimers.h"
#include "platform/Rect.h"
#include "platform/Window.h"

class IGuiController;
class VideoController;

namespace sswtl {

class CWebCameraSetupDlg;
class DetachedVideoWnd;
class VideoControl;
class VideoToolbar;

class VideoWindows {
 public:
  // Runs the camera dialog modally over owner; tests replace it.
  using DialogRunner = std::function<int(CWebCameraSetupDlg& dialog, plat::ui::WindowId owner)>;

  VideoWindows(std::shared_ptr<IGuiController> controller, plat::ui::WindowId host,
               WTL::TimerFactory timers = {}, DialogRunner runDialog = {});
  ~VideoWindows();
  VideoWindows(const VideoWindows&) = delete;
  VideoWindows& operator=(const VideoWindows&) = delete;

  // The host's creation: the hidden video control and the docked toolbar.
  void OnCreate();
  // The host's destruction: closes the detached window and stops the
  // Outlook add-in prompt's timer.
  void OnDestroy();
  // The host was activated (or not): the shown docked video stays on top.
  void OnActivate(bool active);
  // The host's timers: the Outlook add-in prompt's. True when it was one
  // of these; prompt (may be empty) asks the user.
  static constexpr int TIMER_ID_PROMPT_OUTLOOK_ADDIN = 16;
  bool OnTimer(int id, const std::function<void()>& prompt);

  void ShowVideoWindow(bool show);
  void SetVideoRectAndShow(bool show, int x, int y, int width, int height);
  void TryShowVideoWindow();
  void DockVideo();
  // rect: the web UI placed the window (no dock button then).
  void UndockVideo(const std::string& title, const IGUI::VideoRect* rect = nullptr);
  void ShowCameraSetup(std::shared_ptr<const IGUI::CameraList> cameras, int mode);
  void CloseCameraSetupAndDock();

  // Forwarded to the detached window; nothing without one.
  void OnStreamingStarted();
  void OnStreamingStopped();
  void RefreshCameraSetup();
  void NotifyVideoControl();
  void SetVideoLayoutSchemes(const IGUI::SchemeSet& schemes);
  void SelectVideoLayoutScheme(bool failed, const std::string& name);
  void OnDockedStateChanged(bool docked);

  // The toolbars' and detached window's requests; nothing for other ids.
  std::optional<std::intptr_t> OnVideoCommand(plat::ui::Message& message);

  bool IsDocked() const { return docked_; }
  bool IsShown() const { return shown_; }
  VideoControl* Control() { return video_.get(); }
  VideoToolbar* DockedToolbar() { return toolbar_.get(); }
  DetachedVideoWnd* Detached() { return detached_.get(); }
  CWebCameraSetupDlg* OpenCameraDialog() { return cameraDialog_; }

 private:
  std::shared_ptr<VideoController> Video() const;
  void CreateDetachedWindow(bool placed);

  std::shared_ptr<IGuiController> controller_;
  plat::ui::WindowId host_;
  WTL::TimerFactory timers_;
  DialogRunner runDialog_;
  std::shared_ptr<VideoControl> video_;
  std::unique_ptr<VideoToolbar> toolbar_;
  std::unique_ptr<DetachedVideoWnd> detached_;
  std::thread::id detachedThread_;
  plat::Rect rect_;
  bool shown_ = false;
  bool docked_ = true;
  CWebCameraSetupDlg* cameraDialog_ = nullptr;
};

}  // namespace sswtl
