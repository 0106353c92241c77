/*
 * Keeps at most one video frame between the control bar's requests, so a repeated create request
 * answers with the window already held.
 */
#include "gui/VideoFrameHolder.h"

#include <cerrno>

#include "gui/VideoFrameWnd.h"
#include "log/LogFunctions.h"
#include "platform/Window.h"

namespace sswtl {

VideoFrameHolder::VideoFrameHolder() = default;
VideoFrameHolder::~VideoFrameHolder() = default;

plat::ui::WindowId VideoFrameHolder::OnCreateVideoFrame() {
  if (!frame_) {
    frame_ = std::make_unique<VideoFrameWnd>();
    if (!frame_->Create()) {
      LogError("Failed to create the Video Frame. Error %d", errno);
      return 0;
    }
    plat::ui::Show(frame_->Window(), plat::ui::ShowCmd::Maximize);
  }
  return frame_->Window();
}

void VideoFrameHolder::OnCloseVideoFrame() {
  if (!frame_) return;
  if (const plat::ui::WindowId window = frame_->Window()) {
    plat::ui::Message close;
    close.id = plat::ui::kMsgClose;
    plat::ui::Send(window, std::move(close));
  }
  // The close message has already made the frame clear its window id, so the destructor run here
  // does not destroy the window twice.
  frame_.reset();
}

}  // namespace sswtl
