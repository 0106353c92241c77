#pragma once
// The control bar's video frame: made by the first create request and kept
// until a close request, so that repeated create requests answer the same
// window. GUI thread only (the bar's handler).

#include <memory>

#include "platform/WindowId.h"

namespace sswtl {

class VideoFrameWnd;

class VideoFrameHolder {
 public:
  VideoFrameHolder();
  ~VideoFrameHolder();
  // The held frame's window, made and shown maximised when none is held;
  // 0 when it could not be made or the user has closed it since.
  plat::ui::WindowId OnCreateVideoFrame();
  // Closes the held frame's window, if any, and lets the frame go.
  void OnCloseVideoFrame();

 private:
  std::unique_ptr<VideoFrameWnd> frame_;
};

}  // namespace sswtl
