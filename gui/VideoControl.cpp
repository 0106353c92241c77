/*
 * Wraps one child window: the shared plain-window handler clears window_ when the window is
 * destroyed from elsewhere, so the destructor destroys only a window that still exists.
 */
#include "gui/VideoControl.h"

#include "gui/VideoPaint.h"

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
  return HandlePlainWindowMessage(window_, message, 0);
}

}  // namespace sswtl
