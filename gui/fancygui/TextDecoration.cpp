/*
 * Places a caption and a value line and paints them straight into a picture's pixels. Draw asks
 * Layout for the lines; Layout asks the derived class for texts, limits and colours and only
 * measures, so positions can be had without a picture.
 */
#include "gui/fancygui/TextDecoration.h"

#include <cairo.h>

namespace WTL {

FancyGui::TextDecoration::TextDecoration(int x_, int y_) : x(x_), y(y_) {}

FancyGui::TextDecoration::~TextDecoration() = default;

std::vector<FancyGui::TextDecoration::Line> FancyGui::TextDecoration::Layout(int dpi,
                                                                             plat::ui::ITextMeasurer& measurer) {
  std::string caption;
  std::string value;
  GetCaption(caption);
  GetValue(value);
  const int maxWidth = GetMaxWidth();
  const int alignment = GetAlignment();
  std::vector<Line> lines;
  if (caption.empty() && value.empty()) return lines;
  int penX = x;
  int penY = y;
  if (!caption.empty()) {
    if (!captionFont_) captionFont_ = plat::ui::Font{"Tahoma", PointSizeToPixels(GetCaptionPointSize(dpi), dpi), false};
    const plat::ui::Size size = measurer.Measure(caption, *captionFont_);
    lines.push_back(Line{caption, *captionFont_, penX, penY, GetCaptionColor()});
    penY += size.h;
  }
  if (!value.empty()) {
    // Boldness and point size are asked for just this once; a later change of either has no
    // effect.
    if (!valueFont_) {
      valueFont_ = plat::ui::Font{"Tahoma", PointSizeToPixels(GetValuePointSize(dpi), dpi), IsValueBold()};
    }
    const plat::ui::Font& font = *valueFont_;
    std::string text = value;
    if (maxWidth != 0 && measurer.Measure(text, font).w > maxWidth) {
      const int ellipsis = measurer.Measure("...", font).w;
      // Whole characters go, so a name outside ASCII never loses half of one.
      // The longest start that fits is searched by halves: taking one
      // character at a time measured a long name once per character, on
      // every composition of the bar.
      std::size_t fits = 0;
      // The first fits characters are taken to fit, tooWide characters do not. With 10 characters
      // of which 6 fit, the tries are 5, 7 and 6. When not even one fits, "..." stands alone.
      std::size_t tooWide = plat::ui::CharacterCount(text);
      while (tooWide - fits > 1) {
        const std::size_t middle = fits + (tooWide - fits) / 2;
        if (measurer.Measure(plat::ui::FirstCharacters(value, middle), font).w + ellipsis <= maxWidth) {
          fits = middle;
        } else {
          tooWide = middle;
        }
      }
      text = plat::ui::FirstCharacters(value, fits) + "...";
    }
    if (alignment == 1) {
      // Measured again because the text may have been cut. A centre of 100 and a width of 40 start
      // the line at 80; without a centre, the middle of 0 to maxWidth counts and x is ignored.
      const int width = measurer.Measure(text, font).w;
      const int centerX = GetCenterX();
      penX = centerX != 0 ? centerX - width / 2 : maxWidth / 2 - width / 2;
    }
    lines.push_back(Line{text, font, penX, penY, GetValueColor()});
  }
  return lines;
}

void FancyGui::TextDecoration::Draw(Canvas& context) {
  if (!context.bitmap || context.bitmap->Empty()) return;
  plat::ui::PangoTextMeasurer pango;
  plat::ui::ITextMeasurer& measurer = context.measurer ? *context.measurer : pango;
  const std::vector<Line> lines = Layout(context.dpi, measurer);
  if (lines.empty()) return;
  Bitmap& picture = *context.bitmap;
  // Cairo draws into the vector's own memory, so the pixels must not be reallocated before the
  // surface is destroyed.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture.pixels.data()), CAIRO_FORMAT_ARGB32,
                                          picture.width, picture.height, picture.width * 4);
  cairo_t* cr = cairo_create(surface);
  for (const Line& line : lines) plat::ui::DrawText(cr, line.text, line.font, line.x, line.y, 0xFF000000 | line.color);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

}  // namespace WTL
