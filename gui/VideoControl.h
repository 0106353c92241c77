#pragma once
// The window the video layer renders the conference into. The video windows
// move it between the meeting window's web page (docked) and the detached
// video window; it paints nothing of its own, since the video covers it.
// GUI thread only.

#include <optional>

#include "platform/Window.h"

namespace sswtl {

class VideoControl : public plat::ui::WindowHandler {
 public:
  static constexpr const char* kClassName = "Video control";
  static constexpr const char* kTitle = "Video";

  VideoControl() = default;
  ~VideoControl() override;
  VideoControl(const VideoControl&) = delete;
  VideoControl& operator=(const VideoControl&) = delete;

  // A hidden child of parent with an empty rectangle; false when no window
  // could be made.
  bool Create(plat::ui::WindowId parent);
  plat::ui::WindowId Window() const { return window_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  plat::ui::WindowId window_ = 0;
};

}  // namespace sswtl
