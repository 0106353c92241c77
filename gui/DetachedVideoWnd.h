#pragma once
// The detached (undocked) video window: the video control moves in here,
// fills the client area, and the undocked toolbar sits centred at its
// bottom. A resize waits 100 ms for the last size before it fits the video
// and reports the size to the video controller once. Closing it asks the
// owner (the window hosting the web page) to dock the video back before
// the window goes. It has a window class of its own, so that nothing that
// looks for the meeting window by its class can meet this one.
// GUI thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gui/VideoToolbarLayout.h"
#include "gui/fancygui/HostTimers.h"
#include "platform/Window.h"

class IGuiController;

namespace sswtl {

class VideoControl;
class VideoToolbarUndocked;

class DetachedVideoWnd : public plat::ui::WindowHandler {
 public:
  static constexpr const char* kClassName = "Zederid detached video";
  static constexpr const char* kTitle = "Norv Zederid";
  static constexpr int kMinWidth = 304;
  static constexpr int kMinHeight = 472;
  static constexpr int kResizeTimerId = 1;
  static constexpr std::chrono::milliseconds kResizeDelay{100};
  static constexpr std::uint32_t kBackground = 0xFF202020;  // RGB(32, 32, 32)

  // timers: empty for the window's own (tests drive a fake clock).
  DetachedVideoWnd(std::shared_ptr<IGuiController> controller, std::shared_ptr<VideoControl> video,
                   plat::ui::WindowId owner, bool noDockButton, WTL::TimerFactory timers = {});
  ~DetachedVideoWnd() override;
  DetachedVideoWnd(const DetachedVideoWnd&) = delete;
  DetachedVideoWnd& operator=(const DetachedVideoWnd&) = delete;

  // The top-level window (hidden) with its toolbar; false when none could be made.
  bool Create(plat::ui::WindowId owner);
  plat::ui::WindowId Window() const { return window_; }

  void Show(const std::string* title);
  void Hide();
  void OnDockedStateChanged(bool docked);
  void UpdateToolbar();
  void ResizeVideo();
  // Null when the toolbar could not be made.
  VideoToolbarUndocked* Toolbar() { return toolbar_.get(); }
  bool IsDocked() const { return docked_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  void OnDestroy();

  std::shared_ptr<IGuiController> controller_;
  std::shared_ptr<VideoControl> video_;
  plat::ui::WindowId owner_;
  bool noDockButton_;
  WTL::TimerFactory timerFactory_;
  std::unique_ptr<WTL::IHostTimers> timers_;
  std::unique_ptr<VideoToolbarUndocked> toolbar_;
  plat::ui::WindowId window_ = 0;
  bool docked_ = false;
  bool resizeTimerArmed_ = false;
};

}  // namespace sswtl
