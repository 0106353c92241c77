#include "gui/VideoFrameWnd.h"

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

void VideoFrameWnd::Paint() {
  const plat::Rect client = plat::ui::ClientRect(window_);
  if (client.Width() <= 0 || client.Height() <= 0) return;
  plat::ui::PresentInPlace(window_, plat::ui::Image(static_cast<int>(client.Width()),
                                                    static_cast<int>(client.Height()), kBackground));
}

std::optional<std::intptr_t> VideoFrameWnd::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case plat::ui::kMsgPaint:
    case plat::ui::kMsgSize:
      Paint();
      return 0;
    case plat::ui::kMsgClose: {
      const plat::ui::WindowId window = window_;
      window_ = 0;
      if (window) plat::ui::Destroy(window);
      return 0;
    }
    case plat::ui::kMsgDestroy:
      window_ = 0;
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace sswtl
