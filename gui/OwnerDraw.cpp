#include "gui/OwnerDraw.h"

#include "platform/Window.h"

namespace sswtl {

void CopyParentFace(plat::ui::WindowId child, plat::ui::WindowId parent, plat::ui::Image& into) {
  const auto face = plat::ui::LastPresented(parent);
  if (!face) return;
  const plat::Rect at = plat::ui::WindowRect(child);
  const plat::Rect origin = plat::ui::WindowRect(parent);
  const int dx = at.left - origin.left;
  const int dy = at.top - origin.top;
  for (int y = 0; y < into.height; ++y) {
    for (int x = 0; x < into.width; ++x) {
      const int px = x + dx, py = y + dy;
      if (px >= 0 && py >= 0 && px < face->width && py < face->height) into.At(x, y) = face->At(px, py);
    }
  }
}

}  // namespace sswtl
