#include "gui/VideoControl.h"

namespace sswtl {

VideoControl::~VideoControl() {
  if (window_) plat::ui::Destroy(window_);
}

bool VideoControl::Create(plat::ui::WindowId parent) {
  plat::ui::WindowSpec spec;
  spec.className = kClassName;
  spec.title = kTitle;
  spec.parent = parent;
  spec.style = plat::ui::kStyleChild;
  spec.rect = plat::Rect{0, 0, 1, 1};
  window_ = plat::ui::Create(spec, this);
  return window_ != 0;
}

std::optional<std::intptr_t> VideoControl::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case plat::ui::kMsgPaint:
      return 0;  // the video covers it
    case plat::ui::kMsgDestroy:
      window_ = 0;
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace sswtl
