#include "gui/VideoToolbarItem.h"

#include <cairo.h>

#include <memory>

#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/TextLayout.h"

namespace sswtl {

namespace {

constexpr std::uint32_t kFlatFace = 0xFF5A5A5A;
constexpr std::uint32_t kFlatFaceDisabled = 0xFF3A3A3A;

// Nearest-neighbour stretch of the picture over the image.
void Stretch(const plat::ui::Image& picture, plat::ui::Image& image) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t pixel = picture.At(x * picture.width / image.width, y * picture.height / image.height);
      image.At(x, y) = plat::ui::Over(pixel, image.At(x, y));
    }
  }
}

}  // namespace

VideoToolbarItem::~VideoToolbarItem() {
  if (window_) plat::ui::Destroy(window_);
}

bool VideoToolbarItem::Create(plat::ui::WindowId parent, const plat::Rect& rect, int id, bool visible) {
  plat::ui::WindowSpec spec;
  spec.className = "Video toolbar button";
  spec.parent = parent;
  spec.rect = rect;
  spec.style = plat::ui::kStyleChild | (visible ? plat::ui::kStyleVisible : 0u);
  parent_ = parent;
  id_ = id;
  visible_ = visible;
  window_ = plat::ui::Create(spec, this);
  return window_ != 0;
}

void VideoToolbarItem::SetPictures(int normal, int pressed, int hover, int disabled, std::uint32_t background) {
  pictures_[0] = normal;
  pictures_[1] = pressed;
  pictures_[2] = hover;
  pictures_[3] = disabled;
  background_ = background;
  isLabel_ = false;
  Paint();
}

void VideoToolbarItem::SetLabel(const std::string& text, std::uint32_t colour, std::uint32_t background) {
  text_ = text;
  colour_ = colour;
  background_ = background;
  isLabel_ = true;
  Paint();
}

void VideoToolbarItem::Move(const plat::Rect& rect) {
  if (window_) plat::ui::Place(window_, rect, plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
}

void VideoToolbarItem::SetVisible(bool visible) {
  visible_ = visible;
  if (window_) plat::ui::Show(window_, visible ? plat::ui::ShowCmd::ShowNoActivate : plat::ui::ShowCmd::Hide);
}

void VideoToolbarItem::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (!enabled) pressing_ = hovering_ = false;
  Paint();
}

plat::ui::Image VideoToolbarItem::Render(int width, int height) const {
  // See-through controls show the toolbar's own face beneath them.
  plat::ui::Image image(width, height, background_ ? background_ | 0xFF000000u : 0xFF222222u);
  if (width <= 0 || height <= 0) return image;
  if (isLabel_) {
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(image.pixels.data()), CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_t* cr = cairo_create(surface);
    const plat::ui::Font font{"Arial", 11, false};
    plat::ui::PangoTextMeasurer measurer;
    const plat::ui::Size size = measurer.Measure(text_, font);
    plat::ui::DrawText(cr, text_, font, (width - size.w) / 2, (height - size.h) / 2, colour_ | 0xFF000000u);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return image;
  }
  int which = 0;
  if (!enabled_) {
    which = 3;
  } else if (pressing_ && hovering_) {
    which = 1;
  } else if (hovering_) {
    which = 2;
  }
  int id = pictures_[which];
  if (!id) id = pictures_[0];
  std::unique_ptr<Bitmap> picture = id ? LoadBitmapFromResource(id, "PNG", 0) : nullptr;
  if (picture && !picture->Empty()) {
    Stretch(*picture, image);
  } else {
    const std::uint32_t face = enabled_ ? kFlatFace : kFlatFaceDisabled;
    for (int y = 2; y < height - 2; ++y)
      for (int x = 2; x < width - 2; ++x) image.At(x, y) = face;
  }
  return image;
}

void VideoToolbarItem::Paint() {
  if (!window_) return;
  const plat::Rect client = plat::ui::ClientRect(window_);
  plat::ui::PresentInPlace(window_, Render(static_cast<int>(client.Width()), static_cast<int>(client.Height())));
}

bool VideoToolbarItem::Inside(plat::Point client) const {
  const plat::Rect r = plat::ui::ClientRect(window_);
  return client.x >= 0 && client.y >= 0 && client.x < r.right && client.y < r.bottom;
}

std::optional<std::intptr_t> VideoToolbarItem::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case plat::ui::kMsgPaint:
    case plat::ui::kMsgSize:
      Paint();
      return 0;
    case plat::ui::kMsgMouseMove: {
      // While pressed the control keeps the pointer: it shows pressed only
      // while the pointer is over it.
      const bool over = Inside(plat::ui::UnpackPoint(message.lparam));
      if (enabled_ && hovering_ != over) {
        hovering_ = over;
        Paint();
      }
      return 0;
    }
    case plat::ui::kMsgMouseLeave:
      if (hovering_) {
        hovering_ = false;
        Paint();
      }
      return 0;
    case plat::ui::kMsgLButtonDown:
      if (!enabled_ || isLabel_) return 0;
      pressing_ = hovering_ = true;
      Paint();
      return 0;
    case plat::ui::kMsgLButtonUp: {
      // Released elsewhere: the user changed their mind.
      const bool click = pressing_ && enabled_ && !isLabel_ && Inside(plat::ui::UnpackPoint(message.lparam));
      pressing_ = false;
      hovering_ = hovering_ && click;
      Paint();
      if (click) {
        plat::ui::Message command;
        command.id = kMsgCommand;
        command.wparam = static_cast<std::uintptr_t>(id_);
        command.lparam = static_cast<std::intptr_t>(window_);
        plat::ui::Send(parent_, std::move(command));
      }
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
