/*
 * Handles the messages that plain video windows have in common, painting one colour and clearing
 * the caller's own window id on destruction.
 */
#include "gui/VideoPaint.h"

namespace sswtl {

void FillClientArea(plat::ui::WindowId window, std::uint32_t argb) {
  const plat::Rect client = plat::ui::ClientRect(window);
  // An empty client area has nothing to paint and would ask for an image with no pixels.
  if (client.Width() <= 0 || client.Height() <= 0) return;
  plat::ui::PresentInPlace(window,
                           plat::ui::Image(static_cast<int>(client.Width()), static_cast<int>(client.Height()), argb));
}

std::optional<std::intptr_t> HandlePlainWindowMessage(plat::ui::WindowId& window, const plat::ui::Message& message,
                                                      std::uint32_t argb) {
  switch (message.id) {
    case plat::ui::kMsgPaint:
    case plat::ui::kMsgSize:
      if (argb && window) FillClientArea(window, argb);
      return 0;
    case plat::ui::kMsgDestroy:
      window = 0;
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace sswtl
