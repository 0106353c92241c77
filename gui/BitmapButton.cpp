/*
 * Tracks the pointer in two flags, hovering and pressing, and combines them with the drawn item's
 * state to pick the picture that covers the button. OnMessage updates the flags and repaints where
 * the hover look changes; DrawFace later chooses the picture and hands it to DrawPicture.
 * SetBitmaps loads the pictures and settles whether the parent's face shows through.
 */
#include "gui/BitmapButton.h"

#include "platform/Canvas.h"
#include "platform/Window.h"

namespace sswtl {

namespace ui = plat::ui;

void CAtlBitmapButton::SetBitmaps(int normalId, int pressedId, int hoverId, int disabledId,
                                  std::uint32_t background) {
  normal_ = LoadBitmapFromResource(normalId, "PNG", background);
  pressed_ = LoadBitmapFromResource(pressedId, "PNG", background);
  hover_ = LoadBitmapFromResource(hoverId, "PNG", background);
  disabled_ = disabledId != 0 ? LoadBitmapFromResource(disabledId, "PNG", background) : nullptr;
  transparent_ = background == 0;
  Repaint();
}

void CAtlBitmapButton::Repaint() {
  if (transparent_) {
    // The blended picture needs the parent's face beneath it first.
    ui::Message paint;
    paint.id = ui::kMsgPaint;
    ui::Post(parent(), std::move(paint));
  }
  Invalidate();
}

std::optional<std::intptr_t> CAtlBitmapButton::OnMessage(ui::WindowId, ui::Message& m) {
  switch (m.id) {
    case ui::kMsgMouseMove:
      // Only the first move after entering repaints; later ones find hovering_ already set. While
      // pressing_ holds no hover starts, so it returns only with a move after the release.
      if (!pressing_ && !hovering_) {
        hovering_ = true;
        Repaint();
      }
      break;
    case ui::kMsgLButtonDown:
      hovering_ = false;
      pressing_ = true;
      break;
    case ui::kMsgLButtonUp:
      pressing_ = false;
      break;
    case ui::kMsgMouseLeave:
      // A held button keeps the pointer: leaving shows in the pushed state.
      if (HasCapture()) break;
      hovering_ = false;
      Repaint();
      return 0;
    case ui::kMsgDestroy:
      pressing_ = hovering_ = false;
      break;
    default:
      break;
  }
  return Standard(m);
}

bool CAtlBitmapButton::DrawFace(DrawItem& item) {
  const Bitmap* picture = nullptr;
  // A disabled button without a picture of its own falls through to the choices below, just as a
  // missing hover picture gives way to the normal one.
  if ((item.state & kStateDisabled) && disabled_) {
    picture = disabled_.get();
  } else if (item.state & kStateSelected) {
    picture = pressed_.get();
  } else {
    picture = hovering_ && hover_ ? hover_.get() : normal_.get();
  }
  ui::Image& canvas = *item.canvas;
  if (transparent_) {
    // The parent's face beneath the button, as last shown.
    CopyParentFace(window(), parent(), canvas);
  }
  DrawPicture(picture, transparent_, canvas);
  return true;
}

void CAtlBitmapButton::DrawPicture(const Bitmap* picture, bool transparent, ui::Image& canvas) {
  ui::Canvas paint(canvas);
  if (!picture) {
    paint.Fill(0, 0, canvas.width, canvas.height, kButtonFace);
  } else {
    // Cairo blends by default; SOURCE overwrites the canvas pixels instead, alpha included.
    if (!transparent) cairo_set_operator(paint.cr(), CAIRO_OPERATOR_SOURCE);
    paint.Picture(*picture, 0, 0, canvas.width, canvas.height);
  }
}

}  // namespace sswtl
