/*
 * Puts either a picture button or a text label behind one interface. Create only records the
 * parent, place and id; the control's window comes with the first SetPictures or SetLabel call.
 * State set before then is kept in the fields and applied once the window exists, and later
 * changes go straight to it.
 */
#include "gui/VideoToolbarItem.h"

#include "platform/Window.h"

namespace sswtl {

bool VideoToolbarItem::Create(plat::ui::WindowId parent, const plat::Rect& rect, int id, bool visible) {
  parent_ = parent;
  rect_ = rect;
  id_ = id;
  visible_ = visible;
  return parent != 0;
}

plat::ui::WindowId VideoToolbarItem::Window() const {
  if (button_) return button_->window();
  return label_ ? label_->window() : 0;
}

void VideoToolbarItem::Adopt(plat::ui::WindowId window) {
  if (!window) return;
  if (!visible_) plat::ui::Show(window, plat::ui::ShowCmd::Hide);
  if (button_) button_->Enable(enabled_);
}

void VideoToolbarItem::SetPictures(int normal, int pressed, int hover, int disabled, std::uint32_t background) {
  pictures_[0] = normal;
  pictures_[1] = pressed;
  pictures_[2] = hover;
  pictures_[3] = disabled;
  background_ = background;
  // The first of SetPictures and SetLabel fixes the kind: on a label, pictures are only recorded,
  // and on a button SetLabel does nothing.
  if (!button_ && !label_) {
    button_ = std::make_unique<CAtlBitmapButton>();
    button_->Create(parent_, rect_, " ", id_);
    Adopt(button_->window());
  }
  if (button_) button_->SetBitmaps(normal, pressed, hover, disabled, background);
}

void VideoToolbarItem::SetLabel(const std::string& text, std::uint32_t colour) {
  if (!button_ && !label_) {
    label_ = std::make_unique<CAtlBitmapText>();
    label_->Create(parent_, rect_, "", id_);
    Adopt(label_->window());
  }
  if (label_) label_->SetText(colour, text, static_cast<int>(rect_.Width()), static_cast<int>(rect_.Height()));
}

void VideoToolbarItem::Move(const plat::Rect& rect) {
  // Kept even when there is no window yet, because the window is later created at this rectangle.
  rect_ = rect;
  if (const plat::ui::WindowId window = Window()) {
    plat::ui::Place(window, rect, plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
  }
}

void VideoToolbarItem::SetVisible(bool visible) {
  visible_ = visible;
  if (const plat::ui::WindowId window = Window()) {
    plat::ui::Show(window, visible ? plat::ui::ShowCmd::ShowNoActivate : plat::ui::ShowCmd::Hide);
  }
}

void VideoToolbarItem::SetEnabled(bool enabled) {
  enabled_ = enabled;
  // A label takes no input anyway.
  if (button_) button_->Enable(enabled);
}

}  // namespace sswtl
