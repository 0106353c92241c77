#pragma once
// "Video Conference": a plain maximised window that another subsystem asks
// the control bar for (kMsgCreateVideoFrame) to show video outside the
// meeting window. The user may close it; VideoFrameHolder keeps it between
// the bar's create and close requests. GUI thread only.

#include <memory>
#include <optional>

#include "platform/Window.h"

namespace sswtl {

class VideoFrameWnd : public plat::ui::WindowHandler {
 public:
  static constexpr const char* kClassName = "Video window";
  static constexpr const char* kTitle = "Video Conference";
  static constexpr std::uint32_t kBackground = 0xFF00007F;

  VideoFrameWnd() = default;
  ~VideoFrameWnd() override;
  VideoFrameWnd(const VideoFrameWnd&) = delete;
  VideoFrameWnd& operator=(const VideoFrameWnd&) = delete;

  // The top-level window, not shown yet; false when none could be made.
  bool Create();
  // 0 once the window is gone.
  plat::ui::WindowId Window() const { return window_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  plat::ui::WindowId window_ = 0;
};

}  // namespace sswtl
