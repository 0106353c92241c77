/*
 * Creates child controls and gives them the piece of their parent's picture that lies beneath
 * them, as a background to draw on.
 */
#include "gui/OwnerDraw.h"

#include "platform/Window.h"

namespace sswtl {

plat::ui::WindowId CreateChildControl(const char* className, plat::ui::WindowId parent,
                                      const plat::Rect& rect, const std::string& caption,
                                      plat::ui::WindowHandler* handler) {
  plat::ui::WindowSpec spec;
  spec.className = className;
  spec.title = caption;
  spec.parent = parent;
  spec.rect = rect;
  spec.style = plat::ui::kStyleChild | plat::ui::kStyleVisible;
  return plat::ui::Create(spec, handler);
}

void CopyParentFace(plat::ui::WindowId child, plat::ui::WindowId parent, plat::ui::Image& into) {
  auto face = plat::ui::LastPresented(parent);
  if (!face) {
    // A child may paint before its parent ever did (made while the parent
    // was hidden): the parent paints first, as it would beneath it.
    plat::ui::Message paint;
    paint.id = plat::ui::kMsgPaint;
    // Send rather than Post, because the picture must exist when the next line asks for it.
    plat::ui::Send(parent, std::move(paint));
    face = plat::ui::LastPresented(parent);
  }
  if (!face) return;
  const plat::Rect at = plat::ui::WindowRect(child);
  const plat::Rect origin = plat::ui::WindowRect(parent);
  // With the child's left at 130 and the parent's at 100, dx is 30, so the child's column 5 reads
  // the parent's column 35.
  const int dx = at.left - origin.left;
  const int dy = at.top - origin.top;
  for (int y = 0; y < into.height; ++y) {
    for (int x = 0; x < into.width; ++x) {
      const int px = x + dx, py = y + dy;
      // Pixels beyond the parent's picture keep what into held.
      if (px >= 0 && py >= 0 && px < face->width && py < face->height) into.At(x, y) = face->At(px, py);
    }
  }
}

}  // namespace sswtl
