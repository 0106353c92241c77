/*
 * Shows a text centred over a copy of the parent's face in a child window. SetText stores the
 * text, colour and size and posts a paint message; OnMessage answers it through Draw, which
 * composes the picture off screen before presenting it. Create comes first, as it supplies the
 * window and parent that drawing uses.
 */
#include "gui/BitmapText.h"

#include <cmath>

#include "gui/OwnerDraw.h"
#include "platform/Canvas.h"
#include "platform/Window.h"

namespace sswtl {

namespace ui = plat::ui;

CAtlBitmapText::~CAtlBitmapText() {
  if (window_) ui::Destroy(window_);
}

bool CAtlBitmapText::Create(ui::WindowId parent, const plat::Rect& rect, const std::string& caption, int) {
  parent_ = parent;
  width_ = static_cast<int>(rect.Width());
  height_ = static_cast<int>(rect.Height());
  window_ = CreateChildControl("Norv label", parent, rect, caption, this);
  return window_ != 0;
}

void CAtlBitmapText::SetText(std::uint32_t colour, std::string utf8, int width, int height) {
  colour_ = colour;
  text_ = std::move(utf8);
  width_ = width;
  height_ = height;
  ui::Message paint;
  paint.id = ui::kMsgPaint;
  ui::Post(window_, std::move(paint));
}

std::optional<std::intptr_t> CAtlBitmapText::OnMessage(ui::WindowId, ui::Message& m) {
  switch (m.id) {
    case ui::kMsgPaint:
      Draw();
      return 0;
    case ui::kMsgDestroy:
      // Forgetting the handle keeps the destructor from destroying the window again.
      window_ = 0;
      return 0;
    default:
      return std::nullopt;
  }
}

void CAtlBitmapText::Draw() {
  // Cleared first, so an early return leaves an empty rectangle, not the previous text's place.
  lastText_ = plat::Rect{};
  if (text_.empty() || width_ <= 0 || height_ <= 0) return;
  ui::Image label(width_, height_);
  // The parent's face beneath, so that the text stands on it.
  CopyParentFace(window_, parent_, label);
  if (!measurer_) measurer_ = std::make_shared<ui::PangoTextMeasurer>();
  lastText_ = DrawCentred(label, text_, colour_, ui::Dpi(), *measurer_);
  ui::PresentInPlace(window_, label);
}

plat::Rect CAtlBitmapText::DrawCentred(ui::Image& canvas, const std::string& utf8, std::uint32_t colour, int dpi,
                                       ui::ITextMeasurer& measurer) {
  // A point is 1/72 inch: 9 points at 96 dpi would give 12 pixels.
  const int pixels = static_cast<int>(std::lround(PointSize(dpi) * dpi / 72.0));
  const ui::Font font{"Arial", pixels, false};
  const ui::Size size = measurer.Measure(utf8, font);
  // Text wider than the canvas starts at a negative x and loses both ends: 140 on a canvas of 100
  // gives 50 - 70 = -20.
  const int x = canvas.width / 2 - size.w / 2;
  const int y = canvas.height / 2 - size.h / 2;
  ui::Canvas paint(canvas);
  ui::DrawText(paint.cr(), utf8, font, x, y, 0xFF000000 | colour);
  return plat::Rect{x, y, x + size.w, y + size.h};
}

}  // namespace sswtl
