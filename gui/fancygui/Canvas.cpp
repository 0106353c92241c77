/*
 * Pixel work behind the widgets: a plain row copy that overwrites, an alpha blend done by cairo
 * directly in the bitmaps' memory, and the conversion of font sizes to pixels.
 */
#include "gui/fancygui/Canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace WTL {
namespace {

// The surface borrows the bitmap's pixels without copying, so the bitmap must outlive it and keep
// its storage.
cairo_surface_t* SurfaceOf(const Bitmap& bitmap) {
  return cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(bitmap.pixels.data())), CAIRO_FORMAT_ARGB32,
      bitmap.width, bitmap.height, bitmap.width * 4);
}

}  // namespace

void CopyBitmap(const Bitmap& source, Bitmap& target) {
  const int w = std::min(source.width, target.width);
  const int h = std::min(source.height, target.height);
  for (int y = 0; y < h; ++y) {
    std::copy_n(&source.pixels[static_cast<std::size_t>(y) * source.width], w,
                &target.pixels[static_cast<std::size_t>(y) * target.width]);
  }
}

void BlendBitmap(Bitmap& target, const Bitmap& source, int x, int y, int constantAlpha) {
  if (target.Empty() || source.Empty() || constantAlpha <= 0) return;
  cairo_surface_t* to = SurfaceOf(target);
  cairo_surface_t* from = SurfaceOf(source);
  cairo_t* cr = cairo_create(to);
  cairo_set_source_surface(cr, from, x, y);
  cairo_rectangle(cr, x, y, source.width, source.height);
  cairo_clip(cr);
  if (constantAlpha >= 255) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, constantAlpha / 255.0);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(from);
  // Makes cairo finish pending drawing into the target's pixels before they are read again.
  cairo_surface_flush(to);
  cairo_surface_destroy(to);
}

int PointSizeToPixels(int tenthsOfPoint, int dpi) {
  // 720 is 72 points per inch times ten: 90 at 96 dpi gives 12 pixels.
  return static_cast<int>(std::lround(static_cast<double>(tenthsOfPoint) * dpi / 720.0));
}

}  // namespace WTL
