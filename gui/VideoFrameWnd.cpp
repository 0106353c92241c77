/*
 * Makes a captioned top-level window and destroys it on close, leaving the object alive with
 * window id 0.
 */
#include "gui/VideoFrameWnd.h"

#include "gui/VideoPaint.h"

namespace sswtl {

VideoFrameWnd::~VideoFrameWnd() {
  if (window_) plat::ui::Destroy(window_);
}

bool VideoFrameWnd::Create() {
  plat::ui::WindowSpec spec;
  spec.className = kClassName;
  spec.title = kTitle;
  spec.style = plat::ui::kStyleCaption | plat::ui::kStyleThickFrame | plat::ui::kStyleAppWindow;
  spec.rect = plat::Rect{0, 0, 640, 480};
  window_ = plat::ui::Create(spec, this);
  return window_ != 0;
}

std::optional<std::intptr_t> VideoFrameWnd::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  if (message.id == plat::ui::kMsgClose) {
    // The id is cleared before Destroy, so a paint, size or second close arriving during the
    // destruction finds 0 and leaves the window alone.
    const plat::ui::WindowId window = window_;
    window_ = 0;
    if (window) plat::ui::Destroy(window);
    return 0;
  }
  return HandlePlainWindowMessage(window_, message, kBackground);
}

}  // namespace sswtl
