/*
 * Turns mouse messages into a button's pushed, enabled and captured state and paints it. SetPushed
 * and Enable post a paint message when the state changes; Standard receives it and calls Paint,
 * which has DrawFace fill a picture and presents it only if something was drawn.
 */
#include "gui/OwnerDrawButton.h"

#include "platform/Window.h"

namespace sswtl {

namespace ui = plat::ui;

OwnerDrawButton::~OwnerDrawButton() { DestroyWindow(); }

bool OwnerDrawButton::Create(ui::WindowId parent, const plat::Rect& rect, const std::string& caption,
                             int controlId) {
  // Create can be called again; the former window goes first, so the object holds one at a time.
  DestroyWindow();
  parent_ = parent;
  rect_ = rect;
  caption_ = caption;
  controlId_ = controlId;
  window_ = CreateChildControl("Norv button", parent, rect, caption, this);
  if (window_) Invalidate();
  return window_ != 0;
}

void OwnerDrawButton::DestroyWindow() {
  if (!window_) return;
  // A button destroyed in mid-press gives the pointer back here, as it will get no release
  // message.
  if (captured_) ui::ReleaseMouse();
  captured_ = false;
  ui::Destroy(window_);
  window_ = 0;
}

void OwnerDrawButton::SetPushed(bool pushed) {
  // Spares a repaint for each mouse move that leaves the state as it is.
  if (pushed_ == pushed) return;
  pushed_ = pushed;
  Invalidate();
}

void OwnerDrawButton::Enable(bool enable) {
  if (enabled_ == enable) return;
  enabled_ = enable;
  Invalidate();
}

void OwnerDrawButton::Invalidate() {
  ui::Message paint;
  paint.id = ui::kMsgPaint;
  ui::Post(window_, std::move(paint));
}

void OwnerDrawButton::Paint() {
  if (!window_) return;
  ++paints_;
  ui::Image face(width(), height());
  DrawItem item;
  item.controlId = controlId_;
  item.item = window_;
  item.rect = plat::Rect{0, 0, width(), height()};
  item.state = (pushed_ ? unsigned{kStateSelected} : 0u) | (enabled_ ? 0u : unsigned{kStateDisabled});
  item.canvas = &face;
  if (DrawFace(item)) ui::PresentInPlace(window_, face);
}

bool OwnerDrawButton::DrawFace(DrawItem& item) {
  ui::Message draw;
  draw.id = kMsgDrawItem;
  draw.wparam = static_cast<std::uintptr_t>(controlId_);
  draw.lparam = reinterpret_cast<std::intptr_t>(&item);
  const auto drawn = ui::Send(parent_, std::move(draw));
  return drawn && *drawn != 0;
}

bool OwnerDrawButton::Contains(plat::Point p) const {
  // The right and bottom edges lie outside: a width of 50 takes x from 0 to 49.
  return p.x >= 0 && p.y >= 0 && p.x < width() && p.y < height();
}

std::optional<std::intptr_t> OwnerDrawButton::OnMessage(ui::WindowId, ui::Message& message) {
  return Standard(message);
}

std::optional<std::intptr_t> OwnerDrawButton::Standard(ui::Message& m) {
  switch (m.id) {
    case ui::kMsgPaint:
      Paint();
      return 0;
    case ui::kMsgLButtonDown:
      // A disabled button swallows the press without capturing, so the moves and the release after
      // it do nothing either.
      if (!enabled_) return 0;
      captured_ = ui::CaptureMouse(window_);
      SetPushed(true);
      return 0;
    case ui::kMsgMouseMove:
      // Dragging off the button shows it released and dragging back pushes it again, while the
      // capture stays.
      if (captured_) SetPushed(Contains(ui::UnpackPoint(m.lparam)));
      return 0;
    case ui::kMsgLButtonUp: {
      if (!captured_) return 0;
      captured_ = false;
      ui::ReleaseMouse();
      // Must be worked out before SetPushed(false) clears pushed_.
      const bool click = pushed_ && Contains(ui::UnpackPoint(m.lparam));
      SetPushed(false);
      if (click) {
        ui::Message command;
        command.id = kMsgCommand;
        command.wparam = static_cast<std::uintptr_t>(controlId_);
        ui::Post(parent_, std::move(command));
      }
      return 0;
    }
    case ui::kMsgDestroy:
      // The window is already going, so a later DestroyWindow finds 0 and does not destroy it
      // twice.
      window_ = 0;
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace sswtl
