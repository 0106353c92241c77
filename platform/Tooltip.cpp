#include "platform/Tooltip.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>

#include "platform/TextLayout.h"
#include "platform/Window.h"
#include "platform/XGui.h"

namespace plat::ui {
namespace {

constexpr int kShowTimer = 1;
constexpr int kPadding = 6;
constexpr auto kHoverDelay = std::chrono::milliseconds(400);

// The text wrapped at maxWidth, drawn dark on a pale balloon with a border.
Image Balloon(const std::string& text, int maxWidth) {
  const Font font{"Tahoma", 11, false};
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* measure = cairo_create(probe);
  PangoLayout* layout = pango_cairo_create_layout(measure);
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, ResolveFamily(font.family).c_str());
  pango_font_description_set_absolute_size(description, font.pixelSize * PANGO_SCALE);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_width(layout, maxWidth * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  Image image(std::min(w, maxWidth) + 2 * kPadding, h + 2 * kPadding);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(image.pixels.data()), CAIRO_FORMAT_ARGB32, image.width, image.height,
      image.width * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1.0, 1.0, 0.88);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
  cairo_rectangle(cr, 0.5, 0.5, image.width - 1, image.height - 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_move_to(cr, kPadding, kPadding);
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(layout);
  cairo_destroy(measure);
  cairo_surface_destroy(probe);
  return image;
}

}  // namespace

class Tooltip::Impl : public WindowHandler {
 public:
  Impl(WindowId owner, WindowId tool, std::string text, int maxWidth) : text_(std::move(text)), maxWidth_(maxWidth) {
    WindowSpec spec;
    spec.className = "Norv tooltip";
    spec.owner = owner;
    spec.style = kStylePopup | kStyleTopmost;
    window_ = Create(spec, this);
    if (window_) WatchHover(tool, window_);
  }
  ~Impl() override {
    if (window_) Destroy(window_);
  }

  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    if (m.id == kMsgToolHover) {
      if (m.wparam) {
        at_ = UnpackPoint(m.lparam);
        SetTimer(window_, kShowTimer, kHoverDelay);
      } else {
        KillTimer(window_, kShowTimer);
        Show(window_, ShowCmd::Hide);
      }
      return 0;
    }
    if (m.id == kMsgTimer && m.wparam == kShowTimer) {
      KillTimer(window_, kShowTimer);
      const Image balloon = Balloon(text_, maxWidth_);
      PresentArgb(window_, balloon, Point{at_.x + 12, at_.y + 18}, Size{balloon.width, balloon.height});
      Show(window_, ShowCmd::ShowNoActivate);
      return 0;
    }
    return std::nullopt;
  }

  WindowId window_ = 0;

 private:
  std::string text_;
  int maxWidth_;
  Point at_;
};

Tooltip::Tooltip(WindowId owner, WindowId tool, std::string utf8, int maxWidth)
    : impl_(std::make_unique<Impl>(owner, tool, std::move(utf8), maxWidth)) {}
Tooltip::~Tooltip() = default;
bool Tooltip::ok() const { return impl_->window_ != 0; }
WindowId Tooltip::window() const { return impl_->window_; }

}  // namespace plat::ui
