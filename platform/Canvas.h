#pragma once
// A cairo context drawing straight into an Image's pixels; private to the
// desktop layer (includes cairo).

#include <cairo.h>

#include <cstdint>

#include "platform/Image.h"

namespace plat::ui {

class Canvas {
 public:
  explicit Canvas(Image& image)
      : surface_(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                     CAIRO_FORMAT_ARGB32, image.width, image.height,
                                                     image.width * 4)),
        cr_(cairo_create(surface_)) {}
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_flush(surface_);
    cairo_surface_destroy(surface_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  cairo_t* cr() const { return cr_; }

  // Straight 0xRRGGBB (opaque) as the source colour.
  void Colour(std::uint32_t rgb) const {
    cairo_set_source_rgb(cr_, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  }
  void Fill(double x, double y, double w, double h, std::uint32_t rgb) const {
    Colour(rgb);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  // A one-pixel frame inside the rectangle.
  void Frame(double x, double y, double w, double h, std::uint32_t rgb) const {
    Colour(rgb);
    cairo_set_line_width(cr_, 1);
    cairo_rectangle(cr_, x + 0.5, y + 0.5, w - 1, h - 1);
    cairo_stroke(cr_);
  }
  // A premultiplied picture scaled into the rectangle.
  void Picture(const Image& picture, double x, double y, double w, double h) const {
    if (picture.Empty()) return;
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(picture.pixels.data())), CAIRO_FORMAT_ARGB32,
        picture.width, picture.height, picture.width * 4);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, w / picture.width, h / picture.height);
    cairo_set_source_surface(cr_, source, 0, 0);
    // Edges keep their colour when scaled up instead of fading out.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr_, 0, 0, picture.width, picture.height);
    cairo_fill(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(source);
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

}  // namespace plat::ui
